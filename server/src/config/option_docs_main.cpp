// vellbrook-option-docs: writes what is generated from the option table, for the build and for
// whoever changes an option.
//   vellbrook-option-docs config               the packaged server.conf, on stdout
//   vellbrook-option-docs markdown             the option table of server/README.md, on stdout
//   vellbrook-option-docs update-readme FILE   replaces the tables between FILE's markers
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "config/options.h"

using namespace vellbrook::server;

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "config" && argc == 2) {
    std::cout << DefaultConfigFileText();
    return 0;
  }
  if (mode == "markdown" && argc == 2) {
    std::cout << OptionsMarkdown();
    return 0;
  }
  if (mode == "update-readme" && argc == 3) {
    std::ifstream in(argv[2], std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::string readme = text.str();
    if (!UpdateReadme(readme)) {
      std::cerr << argv[2] << ": the markers of a generated table are missing\n";
      return 1;
    }
    std::ofstream(argv[2], std::ios::binary) << readme;
    return 0;
  }
  std::cerr << "usage: vellbrook-option-docs config | markdown | update-readme FILE\n";
  return 2;
}
