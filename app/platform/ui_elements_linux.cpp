#include "app/platform/ui_elements_linux.hpp"

namespace platform {

std::vector<std::int64_t> AbsentUiElements::running_applications(const QString&) { return {}; }

UiElement AbsentUiElements::application(std::int64_t) { return {}; }

int AbsentUiElements::set_messaging_timeout(UiElement, std::chrono::milliseconds) { return ui_error::invalid_element; }

UiRead AbsentUiElements::read(UiElement, UiAttribute) { return {ui_error::invalid_element, {}}; }

int AbsentUiElements::perform(UiElement, UiAction) { return ui_error::invalid_element; }

}  // namespace platform
