// The users' guide against the program: its two tables of texts (the captions of 按钮1 and
// the status texts of 标签1) must list exactly the texts that the window can show, taken
// from the window description and from what the controller writes when it is driven
// through every outcome; and every picture the guide shows must exist. So a text changed
// in the code, or a row changed in the guide, fails here instead of drifting apart.
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/controller.h"
#include "cp936.h"

namespace vellbrook {
namespace {

using namespace member;
using testing::Utf8FromCp936;
using Texts = std::set<std::string>;

const std::filesystem::path kGuide = VELLBROOK_GUIDE_PATH;

std::string ReadGuide() {
  std::ifstream in(kGuide, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + kGuide.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The cells of one Markdown table row, trimmed; empty when the line is no row.
std::vector<std::string> Cells(const std::string& line) {
  std::vector<std::string> cells;
  if (line.size() < 2 || line.front() != '|') return cells;
  std::string cell;
  for (std::size_t i = 1; i < line.size(); ++i) {
    if (line[i] != '|') {
      cell += line[i];
      continue;
    }
    const auto first = cell.find_first_not_of(' '), last = cell.find_last_not_of(' ');
    cells.push_back(first == std::string::npos ? "" : cell.substr(first, last - first + 1));
    cell.clear();
  }
  return cells;
}

// A cell's text as the window shows it: a code span (which keeps the blanks that Markdown
// would otherwise collapse) stands for its content.
std::string Shown(const std::string& cell) {
  if (cell.size() >= 2 && cell.front() == '`' && cell.back() == '`') return cell.substr(1, cell.size() - 2);
  return cell;
}

// The first cells of the table whose header row begins with `heading`.
Texts FirstColumn(const std::string& guide, const std::string& heading) {
  Texts rows;
  std::istringstream lines(guide);
  std::string line;
  bool inTable = false;
  while (std::getline(lines, line)) {
    const std::vector<std::string> cells = Cells(line);
    if (!inTable) {
      inTable = !cells.empty() && cells.front() == heading;
      continue;
    }
    if (cells.empty()) break;
    if (cells.front().starts_with("---")) continue;
    rows.insert(Shown(cells.front()));
  }
  return rows;
}

// A window that only keeps its texts and enabled states, a link that opens when told to,
// and a shell whose pauses return at once; enough to drive the controller through each
// outcome and note every caption it writes.
class Window final : public WindowProperties {
 public:
  Window() {
    for (const ControlDescription& m : kMainWindowDescription.members)
      if (m.text) texts_[m.id] = m.text;
  }
  void WriteProperty(ControlRef, int, bool) override {}
  void WriteProperty(ControlRef control, int property, const char* text) override {
    texts_[control.member] = text ? text : "";
    if (control.member == 按钮1 && property == property::kButtonCaption) buttonCaptions.insert(Utf8FromCp936(text));
    if (control.member == 标签1 && property == property::kLabelCaption) statusTexts.insert(Utf8FromCp936(text));
  }
  bool ReadLogicalProperty(ControlRef, int) override { return false; }
  Text ReadTextProperty(ControlRef control, int) override {
    const std::string& t = texts_[control.member];
    return t.empty() ? Text() : Text::Copy(t.data(), t.size());
  }
  void Type(MemberId id, std::string cp936) { texts_[id] = std::move(cp936); }

  Texts buttonCaptions, statusTexts;

 private:
  std::map<MemberId, std::string> texts_;
};

class Link final : public ServerLink {
 public:
  bool Connect(const char*, std::int32_t) override { return open = reachable; }
  bool Send(const char*) override { return open; }
  void Disconnect() override { open = false; }
  bool reachable = true;
  bool open = false;
};

class NoPauses final : public Shell {
 public:
  void PauseWithEvents(std::int32_t) override {}
  void RequestWindowDestroy(std::uint32_t) override { destroyed = true; }
  bool WindowExists(std::uint32_t) const override { return !destroyed; }
  bool destroyed = false;
};

// Every text the window can show in 按钮1 and 标签1: the ones it starts with, and every one
// the controller writes on the way through each outcome of each button.
struct ProgramTexts {
  Texts buttonCaptions, statusTexts;

  ProgramTexts() {
    buttonCaptions.insert(Utf8FromCp936(FindMember(kMainWindowDescription, 按钮1)->text));
    statusTexts.insert(Utf8FromCp936(FindMember(kMainWindowDescription, 标签1)->text));
    const std::vector<std::function<void(Window&, Link&, WorkflowController&)>> outcomes = {
        [](Window&, Link&, WorkflowController& c) { c.OnConnectClick(); },  // address empty
        [](Window& w, Link& l, WorkflowController& c) {                     // nobody answers
          w.Type(服务器IP, "192.0.2.1");
          l.reachable = false;
          c.OnConnectClick();
        },
        [](Window& w, Link&, WorkflowController& c) {  // connect, map, release, map again, reconnect
          w.Type(服务器IP, "192.0.2.1");
          c.OnConnectClick();
          c.OnMapClick();
          c.OnReleaseClick();
          c.OnMapClick();
          c.OnConnectClick();
        },
        [](Window& w, Link&, WorkflowController& c) {  // connect, disconnect
          w.Type(服务器IP, "192.0.2.1");
          c.OnConnectClick();
          c.OnDisconnectClick();
        },
    };
    for (const auto& outcome : outcomes) {
      Window window;
      Link link;
      NoPauses shell;
      WorkflowController controller(window, link, shell);
      outcome(window, link, controller);
      buttonCaptions.merge(window.buttonCaptions);
      statusTexts.merge(window.statusTexts);
    }
  }
};

TEST(Guide, TablesListExactlyTheTextsTheWindowShows) {
  const std::string guide = ReadGuide();
  const ProgramTexts program;
  ASSERT_GE(program.statusTexts.size(), 6u) << "the controller was not driven through its outcomes";
  const struct {
    const char* heading;
    const Texts& expected;
  } tables[] = {
      {"按钮上的字", program.buttonCaptions},
      {"状态文字", program.statusTexts},
  };
  for (const auto& table : tables)
    EXPECT_THAT(FirstColumn(guide, table.heading), ::testing::ContainerEq(table.expected))
        << "the guide's table headed " << table.heading << " against the program's texts";
}

TEST(Guide, StartTextKeepsItsSixBlanks) {
  // Markdown collapses runs of blanks outside code spans; the start text must keep its six.
  const std::string start = Utf8FromCp936(FindMember(kMainWindowDescription, 标签1)->text);
  ASSERT_NE(start.find("      "), std::string::npos);
  EXPECT_NE(ReadGuide().find("`" + start + "`"), std::string::npos)
      << "the start text should stand in the guide as a code span: " << start;
}

TEST(Guide, EveryPictureExists) {
  const std::string guide = ReadGuide();
  const std::regex picture(R"(!\[[^\]]*\]\(([^)]+)\))");
  std::size_t count = 0;
  for (auto it = std::sregex_iterator(guide.begin(), guide.end(), picture); it != std::sregex_iterator(); ++it) {
    ++count;
    const std::filesystem::path file = kGuide.parent_path() / (*it)[1].str();
    EXPECT_TRUE(std::filesystem::is_regular_file(file)) << file;
  }
  EXPECT_GT(count, 0u) << "no picture found in the guide";
}

}  // namespace
}  // namespace vellbrook
