# libFuzzer targets of the portable core (included by fuzz/CMakeLists.txt).
vellbrook_fuzz_target(text_fuzz
  ${PROJECT_SOURCE_DIR}/src/core/text.cpp
  ${PROJECT_SOURCE_DIR}/tests/unit/text_fuzz.cpp
  ${PROJECT_SOURCE_DIR}/tests/unit/native_memory.cpp
)
target_include_directories(text_fuzz PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests/unit)
