/*
 * Builds a fake Messages accessibility tree on a FakeUiElements store and gives its elements press
 * and cancel handlers that change the tree as the app would. All windows, menus and tab groups are
 * made once in the constructor. showSettings() swaps which tab group the Settings window holds,
 * and showWindows() rebuilds the application's window list after each open or close. The sender
 * menu, by contrast, is made anew on each open and removed on close.
 */
#include "app/platform/fakes/fake_messages_ui.hpp"

#include <algorithm>
#include <variant>

namespace platform {

namespace {

const QString kWindow = QStringLiteral("AXWindow");
const QString kGroup = QStringLiteral("AXGroup");
const QString kButton = QStringLiteral("AXButton");
const QString kCheckBox = QStringLiteral("AXCheckBox");
const QString kStaticText = QStringLiteral("AXStaticText");
const QString kPopUpButton = QStringLiteral("AXPopUpButton");
const QString kMenu = QStringLiteral("AXMenu");
const QString kMenuItem = QStringLiteral("AXMenuItem");
const QString kMenuBarItem = QStringLiteral("AXMenuBarItem");

}  // namespace

FakeMessagesUi::FakeMessagesUi(FakeUiElements& ui, const QString& sender) : ui_(ui) {
  senderLabel = ui_.add(kStaticText, {}, QStringLiteral("Start new conversations from:"));
  addresses_ = {sender};
  senderPopUp = makePopUp(sender);
  tabContents_[QStringLiteral("General")] = ui_.add(
      kGroup, {}, {},
      {ui_.add(kStaticText, {}, QStringLiteral("Keep messages:")), ui_.add(kPopUpButton, {}, QStringLiteral("Forever")),
       ui_.add(kCheckBox, QStringLiteral("Play sound effects"))});
  // Kept so chooseSender() can put a replacement pop-up at the old one's place among these
  // children.
  iMessageContent_ = ui_.add(kGroup, {}, {},
                             {ui_.add(kCheckBox, QStringLiteral("Enable Messages in iCloud")),
                              ui_.add(kStaticText, {}, QStringLiteral("You can be reached for messages at:")),
                              ui_.add(kCheckBox, sender), ui_.add(kCheckBox, QStringLiteral("someone@example.com")),
                              senderLabel, senderPopUp, ui_.add(kButton, QStringLiteral("Sign Out"))});
  tabContents_[QStringLiteral("iMessage")] = iMessageContent_;
  tabContents_[QStringLiteral("Shared with You")] =
      ui_.add(kGroup, {}, {}, {ui_.add(kCheckBox, QStringLiteral("Shared with You"))});

  std::vector<UiElement> buttons;
  for (const QString& tab : kTabs) {
    const UiElement button = ui_.add(kButton, tab);
    ui_.node(button).actions[UiAction::press] = [this, tab] {
      showSettings(tab);
      return ui_error::success;
    };
    tabButtons[tab] = button;
    buttons.push_back(button);
  }
  toolbar_ = ui_.add(QStringLiteral("AXToolbar"), {}, {}, buttons);
  // Not in the application's windows until showSettings() sets settingsOpen_, so at first only the
  // conversations window is listed.
  settingsWindow = ui_.add(kWindow, tab_);
  conversations = ui_.add(kWindow, QStringLiteral("Messages"), {},
                          {ui_.add(QStringLiteral("AXSplitGroup"), {}, {},
                                   {ui_.add(QStringLiteral("AXTextField")), ui_.add(QStringLiteral("AXScrollArea"))})});

  settingsItem = ui_.add(kMenuItem, QStringLiteral("Settings\u2026"));
  const UiElement menu =
      ui_.add(kMenu, {}, {},
              {ui_.add(kMenuItem, QStringLiteral("About Messages")), ui_.add(kMenuItem, QStringLiteral("")),
               settingsItem, ui_.add(kMenuItem, QStringLiteral("Quit Messages"))});
  messagesMenu = ui_.add(kMenuBarItem, QStringLiteral("Messages"), {}, {menu});
  // Pressing the Messages item marks it selected, and pressing Settings… clears that again before
  // opening the window on tab_.
  ui_.node(messagesMenu).values[UiAttribute::selected] = false;
  ui_.node(messagesMenu).actions[UiAction::press] = [this] {
    ui_.node(messagesMenu).values[UiAttribute::selected] = true;
    return ui_error::success;
  };
  ui_.node(settingsItem).actions[UiAction::press] = [this] {
    ui_.node(messagesMenu).values[UiAttribute::selected] = false;
    showSettings(tab_);
    return ui_error::success;
  };
  std::vector<UiElement> bar{ui_.add(kMenuBarItem, QStringLiteral("Apple")), messagesMenu};
  for (const char* title : {"File", "Edit", "View", "Conversations", "Window", "Help"}) {
    bar.push_back(ui_.add(kMenuBarItem, QString::fromLatin1(title)));
  }
  menuBar = ui_.add(QStringLiteral("AXMenuBar"), {}, {}, bar);

  application = ui_.add(QStringLiteral("AXApplication"), QStringLiteral("Messages"));
  // The menu bar is reachable only through this attribute; the application element has no
  // children.
  ui_.node(application).values[UiAttribute::menuBar] = menuBar;
  showWindows();
}

// Every pop-up, a replacement included, gets the same press handler, so pressing any of them opens
// the menu.
UiElement FakeMessagesUi::makePopUp(const QString& shown) {
  const UiElement popUp = ui_.add(kPopUpButton, {}, shown);
  ui_.node(popUp).actions[UiAction::press] = [this] {
    openSenderMenu();
    return ui_error::success;
  };
  return popUp;
}

void FakeMessagesUi::setAddresses(const std::vector<QString>& addresses, const QString& selected) {
  addresses_ = addresses;
  // Only the shown value changes now; the new list is read at the next openSenderMenu(), so a menu
  // already open keeps its items.
  ui_.node(senderPopUp).values[UiAttribute::value] = selected;
}

void FakeMessagesUi::openSenderMenu() {
  // senderItems tracks just the current menu's items, for removal on close; everyItem keeps every
  // id handed out, so tests can probe stale ones.
  senderItems.clear();
  for (const QString& address : addresses_) {
    const UiElement item = ui_.add(kMenuItem, address);
    ui_.node(item).values[UiAttribute::enabled] = true;
    ui_.node(item).actions[UiAction::press] = [this, address] {
      chooseSender(address);
      return ui_error::success;
    };
    senderItems.push_back(item);
    everyItem.push_back(item);
  }
  senderMenu = ui_.add(kMenu, {}, {}, senderItems);
  ui_.node(senderMenu).actions[UiAction::cancel] = [this] {
    closeSenderMenu();
    return ui_error::success;
  };
  // Making the menu the pop-up's only child is what opens it; closeSenderMenu() tests that
  // children attribute.
  ui_.setChildren(senderPopUp, {senderMenu});
}

void FakeMessagesUi::chooseSender(const QString& address) {
  closeSenderMenu();
  if (!replacesPopUpOnChange) {
    ui_.node(senderPopUp).values[UiAttribute::value] = address;
    return;
  }
  const UiElement old = senderPopUp;
  senderPopUp = makePopUp(address);
  // Copies the group's children and swaps the old pop-up's id for the new one in the same
  // position. It then removes the old node, so reading it gives invalidElement.
  auto children = std::get<std::vector<UiElement>>(ui_.node(iMessageContent_).values.at(UiAttribute::children));
  std::replace(children.begin(), children.end(), old, senderPopUp);
  ui_.setChildren(iMessageContent_, children);
  ui_.remove(old);
}

// erase returns 0 when the pop-up has no children, so closing with no menu open does nothing.
void FakeMessagesUi::closeSenderMenu() {
  // A closed pop-up has no children at all, as in Messages.
  if (ui_.node(senderPopUp).values.erase(UiAttribute::children) == 0) return;
  ui_.remove(senderMenu);
  for (const UiElement item : senderItems) ui_.remove(item);
  senderMenu = {};
  senderItems.clear();
}

QString FakeMessagesUi::shownSender() const {
  // Goes through read(), so it counts in reads and gives an empty string when the pop-up is gone,
  // unresponsive, or text() yields nothing.
  const auto value = ui_.read(senderPopUp, UiAttribute::value).text();
  return value.value_or(QString());
}

// run() first drops any instance with kPid, so launching again replaces it with this same root.
void FakeMessagesUi::launch() { ui_.run(kBundleIdentifier, kPid, application); }

void FakeMessagesUi::showSettings(const QString& tab) {
  tab_ = tab;
  settingsOpen_ = true;
  FakeUiElements::Node& window = ui_.node(settingsWindow);
  window.values[UiAttribute::title] = tab;
  // at() throws std::out_of_range for a tab name the constructor did not build.
  window.values[UiAttribute::children] = std::vector<UiElement>{toolbar_, tabContents_.at(tab)};
  showWindows();
}

void FakeMessagesUi::closeSettings() {
  // The window keeps its title and children while closed; it only leaves the application's windows
  // list.
  settingsOpen_ = false;
  showWindows();
}

void FakeMessagesUi::showWindows() {
  // Front to back, as the platform lists them.
  std::vector<UiElement> windows;
  if (settingsOpen_) windows.push_back(settingsWindow);
  windows.push_back(conversations);
  ui_.node(application).values[UiAttribute::windows] = windows;
}

}  // namespace platform
