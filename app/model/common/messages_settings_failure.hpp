// The failures of the Messages Settings automation with their user texts;
// the permission checks report them too when they open that window.
#pragma once

#include <QString>

#include <cstdint>

namespace MessagesSettingsSender {

struct Failure {
  enum class Kind {
    menuAction,  // the only kind with a code: the Accessibility error of the press
    permission,
    settings,
    settingsMenu,
    settingsTab,
    sender,
    options,
    selection,
    verification,
    menuDismissal,
    menuContents,
  };

  Kind kind;
  std::int32_t code = 0;  // menuAction only

  static Failure menuAction(std::int32_t code) { return {Kind::menuAction, code}; }

  // The text the user sees, with the support code where there is one.
  QString message() const;

  // The code counts only for menuAction.
  friend bool operator==(const Failure& a, const Failure& b) {
    return a.kind == b.kind && (a.kind != Kind::menuAction || a.code == b.code);
  }
};

}  // namespace MessagesSettingsSender
