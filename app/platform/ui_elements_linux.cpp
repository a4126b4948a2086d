/*
 * Implements the element interface with nothing behind it: no application is ever listed,
 * application() gives a default element, and every timeout, read and action answers invalidElement
 * with no value.
 */
#include "app/platform/ui_elements_linux.hpp"

namespace platform {

std::vector<std::int64_t> AbsentUiElements::runningApplications(const QString&) { return {}; }

UiElement AbsentUiElements::application(std::int64_t) { return {}; }

int AbsentUiElements::setMessagingTimeout(UiElement, std::chrono::milliseconds) { return ui_error::invalidElement; }

UiRead AbsentUiElements::read(UiElement, UiAttribute) { return {ui_error::invalidElement, {}}; }

int AbsentUiElements::perform(UiElement, UiAction) { return ui_error::invalidElement; }

}  // namespace platform
