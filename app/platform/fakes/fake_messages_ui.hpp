// The Messages app's interface as the Accessibility API shows it, on a
// FakeUiElements tree: a conversations window, the menu bar with the Messages
// menu whose "Settings…" item opens the Settings window, and that window's tab
// buttons. Its "iMessage" tab shows the label "Start new conversations from:"
// with the sender pop-up right after it. Pressing the pop-up opens its menu of
// the offered addresses; pressing an item chooses it and closes the menu,
// cancelling closes it. Pressing behaves as Messages does; tests script
// faults by changing any element through the FakeUiElements.
#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>
#include <map>
#include <vector>

#include "app/platform/fakes/fake_ui_elements.hpp"

namespace platform {

class FakeMessagesUi {
 public:
  static constexpr std::int64_t kPid = 501;
  static inline const QString kBundleIdentifier = QStringLiteral("com.apple.MobileSMS");
  static inline const QStringList kTabs = {QStringLiteral("General"), QStringLiteral("iMessage"),
                                           QStringLiteral("Shared with You")};

  // Builds the tree; Messages is not running until launch(). The pop-up
  // offers `sender` alone until setAddresses().
  explicit FakeMessagesUi(FakeUiElements& ui, const QString& sender = QStringLiteral("+14155550123"));
  // Its elements' actions point back here.
  FakeMessagesUi(const FakeMessagesUi&) = delete;
  FakeMessagesUi& operator=(const FakeMessagesUi&) = delete;

  void launch();
  // Shows the Settings window on `tab`, as pressing its button does.
  void showSettings(const QString& tab);
  void closeSettings();

  // The addresses the pop-up's menu offers, in order, and the one it shows.
  void setAddresses(const std::vector<QString>& addresses, const QString& selected);
  // Opens the pop-up's menu as pressing the pop-up does: a new menu element
  // with one enabled item per address.
  void openSenderMenu();
  // Chooses `address` as pressing its item does, and closes the menu.
  void chooseSender(const QString& address);
  void closeSenderMenu();
  // The pop-up's address text, as its value shows it.
  QString shownSender() const;

  // When set, choosing an address puts a new pop-up element in place of the
  // old one, which goes stale, as Messages may redraw its Settings.
  bool replacesPopUpOnChange = false;

  // The tab the window shows, and shows again when Settings is next opened.
  const QString& tab() const { return tab_; }

  UiElement application;
  UiElement conversations;  // the main window
  UiElement menuBar;
  UiElement messagesMenu;  // the "Messages" item of the menu bar
  UiElement settingsItem;  // "Settings…" in that menu
  UiElement settingsWindow;
  std::map<QString, UiElement> tabButtons;
  UiElement senderLabel;
  UiElement senderPopUp;  // the current one
  UiElement senderMenu;   // the open menu; id 0 while none is open
  std::vector<UiElement> senderItems;
  std::vector<UiElement> everyItem;  // of every menu opened so far

 private:
  void showWindows();
  UiElement makePopUp(const QString& shown);

  std::vector<QString> addresses_;
  UiElement iMessageContent_;

  FakeUiElements& ui_;
  std::map<QString, UiElement> tabContents_;
  UiElement toolbar_;
  QString tab_ = QStringLiteral("General");
  bool settingsOpen_ = false;
};

}  // namespace platform
