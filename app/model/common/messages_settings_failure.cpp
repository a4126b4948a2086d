/*
 * Maps each Failure kind to the sentence the user sees. The settings-menu, settings-tab and
 * menu-contents failures carry fixed support codes. A menu action carries the Accessibility error
 * stored in the failure. The other kinds return advice or a plain description with no code.
 */
#include "app/model/common/messages_settings_failure.hpp"

namespace MessagesSettingsSender {

QString Failure::message() const {
  // Every enumerator has its own case that returns, so the switch has no default and a new kind
  // without a case falls through to the empty result.
  switch (kind) {
    case Kind::menuAction:
      // The code keeps its own minus sign: "MSG-MENU--25212."
      return QStringLiteral("Couldn't open the address menu in Messages. Support code: MSG-MENU-") +
             QString::number(code) + QLatin1Char('.');
    case Kind::permission:
      return QStringLiteral(
          "In Privacy & Security, allow Tidewick under Accessibility or Device Control and Data Access, then try "
          "again.");
    case Kind::settings:
      return QStringLiteral("Open Messages \u2192 Settings \u2192 iMessage, then try again.");
    case Kind::settingsMenu:
      return QStringLiteral("Couldn't open Messages Settings. Support code: MSG-SET-01.");
    case Kind::settingsTab:
      return QStringLiteral("Couldn't open the iMessage settings tab. Support code: MSG-SET-02.");
    case Kind::sender:
      return QStringLiteral("Couldn't read the selected sender in Messages Settings.");
    case Kind::options:
      return QStringLiteral("Couldn't read the available addresses in Messages Settings.");
    case Kind::selection:
      return QStringLiteral("Couldn't select that address in Messages Settings. Check the setting before sending.");
    case Kind::verification:
      return QStringLiteral(
          "Couldn't verify the change. Check Messages \u2192 Settings \u2192 iMessage before sending.");
    case Kind::menuDismissal:
      return QStringLiteral(
          "Couldn't close the address menu in Messages. Check Messages Settings before trying again.");
    case Kind::menuContents:
      return QStringLiteral("Couldn't read the address menu in Messages. Support code: MSG-MENU-01.");
  }
  // Reached only by a kind value outside the enumerators, for example one cast from an integer;
  // the user then sees an empty text.
  return {};
}

}  // namespace MessagesSettingsSender
