/*
 * Checks render_stack and the stack an Error records. Frames are listed innermost first as
 * "number: symbol" lines, with no frame of the renderer itself and no paths. An Error captures a
 * stack only when TIDEWICK_ERROR_STACK is "1"; unset or "yes" leaves it empty. The probe functions
 * give known frames, which position() finds by the demangled signature ending a line.
 */
#include "common/stack.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/error.hpp"

// Functions with external linkage (and without an ABI tag) so the stack
// shows their plain names; asm keeps the calls from becoming tail calls.
__attribute__((noinline)) void stack_probe_inner(std::string* stack) {
  *stack = tidewick::render_stack();
  asm volatile("");
}
__attribute__((noinline)) void stack_probe_outer(std::string* stack) {
  stack_probe_inner(stack);
  asm volatile("");
}
__attribute__((noinline)) void stack_probe_error(std::string* stack) {
  *stack = tidewick::Error("probe").stack();
  asm volatile("");
}

namespace {

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Index of the first line naming `symbol`, or -1.
int position(const std::vector<std::string>& rendered, const std::string& symbol) {
  for (std::size_t i = 0; i < rendered.size(); ++i) {
    // Matching the line's end skips the leading frame number, and the colon-space keeps a longer
    // name that merely ends in the symbol from matching.
    if (rendered[i].ends_with(": " + symbol)) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

TEST(Stack, RendersOwnFramesInnermostFirstWithoutMachineryOrPaths) {
  std::string stack;
  stack_probe_outer(&stack);
  const std::vector<std::string> rendered = lines(stack);
  ASSERT_FALSE(rendered.empty());
  // A frame number, a colon and a space, then a name with no slash, so any file path in a frame
  // fails the match.
  const std::regex form(R"(\d+: [^/]+)");
  for (const std::string& line : rendered) {
    EXPECT_TRUE(std::regex_match(line, form)) << line;
    EXPECT_EQ(line.find("render_stack"), std::string::npos) << line;
  }
  // Index 0 shows that render_stack's own frame is left out and the probe that called it comes
  // first.
  EXPECT_EQ(position(rendered,
                     "stack_probe_inner(std::__cxx11::basic_string<char, std::char_traits<char>, "
                     "std::allocator<char> >*)"),
            0);
  EXPECT_EQ(position(rendered,
                     "stack_probe_outer(std::__cxx11::basic_string<char, std::char_traits<char>, "
                     "std::allocator<char> >*)"),
            1);
}

TEST(Stack, ErrorsRecordWhereTheyWereMadeOnlyWhenSwitchedOn) {
  std::string stack = "unset";
  ::unsetenv("TIDEWICK_ERROR_STACK");
  stack_probe_error(&stack);
  EXPECT_EQ(stack, "");
  ::setenv("TIDEWICK_ERROR_STACK", "yes", 1);
  stack_probe_error(&stack);
  // Only "1" switches capture on; "yes" leaves the stack empty, as an unset variable does.
  EXPECT_EQ(stack, "");
  ::setenv("TIDEWICK_ERROR_STACK", "1", 1);
  stack_probe_error(&stack);
  ::unsetenv("TIDEWICK_ERROR_STACK");
  // The constructor itself is left out: the innermost frame is the maker.
  const std::vector<std::string> rendered = lines(stack);
  ASSERT_FALSE(rendered.empty());
  EXPECT_TRUE(
      rendered[0].ends_with(": stack_probe_error(std::__cxx11::basic_string<char, std::char_traits<char>, "
                            "std::allocator<char> >*)"))
      << stack;
}
