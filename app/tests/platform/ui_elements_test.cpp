// The answer of an attribute read: a value counts only in the form the caller asks for.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "app/platform/ui_elements.hpp"
#include "app/tests/helpers/qstring_printer.hpp"

namespace {

using platform::UiElement;
using platform::UiRead;
namespace ui_error = platform::ui_error;

// Each row pairs one read with what all four accessors must return. The success rows show that
// only the accessor matching the carried value's form gives it back, and the other three give
// nullopt. An empty list still counts as a list. A read built from a bare `{}` gives nothing in
// any form. A non-success code empties every accessor, even when the read carries a value.
TEST(UiRead, AValueCountsOnlyInItsOwnFormAfterASuccessfulRead) {
  const QString text = QStringLiteral("iMessage");
  const UiElement element{7};
  const std::vector<UiElement> list{{1}, {2}};
  struct Case {
    UiRead read;
    std::optional<QString> text;
    std::optional<bool> boolean;
    std::optional<UiElement> element;
    std::optional<std::vector<UiElement>> elements;
  };
  const Case cases[] = {
      {{ui_error::success, text}, text, std::nullopt, std::nullopt, std::nullopt},
      {{ui_error::success, false}, std::nullopt, false, std::nullopt, std::nullopt},
      {{ui_error::success, element}, std::nullopt, std::nullopt, element, std::nullopt},
      {{ui_error::success, list}, std::nullopt, std::nullopt, std::nullopt, list},
      {{ui_error::success, std::vector<UiElement>{}},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       std::vector<UiElement>{}},
      {{ui_error::success, {}}, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      // A failed read gives nothing, whatever it carries.
      {{ui_error::noValue, text}, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {{ui_error::cannotComplete, true}, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {{ui_error::invalidElement, list}, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  // Every expectation streams the row index, so a mismatch names its row in cases.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(c.read.text(), c.text) << i;
    EXPECT_EQ(c.read.boolean(), c.boolean) << i;
    EXPECT_EQ(c.read.element(), c.element) << i;
    EXPECT_EQ(c.read.elements(), c.elements) << i;
  }
}

}  // namespace
