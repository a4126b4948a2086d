// Pairing this Mac with the service: the code in the pairing form, the pair
// request and its outcome, and the success banner.
#pragma once

#include <QObject>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <optional>

#include "app/platform/clock.hpp"
#include "app/platform/computer_name.hpp"
#include "app/platform/https_client.hpp"

// Where pairing stands, as one value. Its parts are independent of each
// other: a Pair pressed while the success banner shows is under way beside
// the banner (and stays so when it fails, until a later Pair ends), and a Pair
// with an emptied code ends the display of pairing while an earlier request
// is still out.
struct PairingState {
  bool underWay = false;      // shown as pairing; the updater holds off meanwhile
  bool requestOut = false;    // a pair request, or the steps after its success, not finished
  bool successShown = false;  // the success banner's time
  int successCount = 0;       // one more for each success, so each shows its own banner
  bool codeFromLink = false;  // the form's code came from a link and waits for the user's Pair

  friend bool operator==(const PairingState&, const PairingState&) = default;
};

// What a pairing link carries: an optional service base and the code.
struct PairingLink {
  QString cloud;  // empty when the link names none
  QString code;   // without whitespace; empty when the link has none

  // The first "cloud" and "code" query items, names compared exactly.
  static PairingLink read(const QUrl& url);
};

class Pairing final : public QObject {
  Q_OBJECT

 public:
  static constexpr std::chrono::milliseconds kSuccessShown{1800};
  static constexpr std::chrono::seconds kTimeLimit{30};
  // What the status texts say of a Mac that is not paired.
  static inline const QString kNotPaired = QStringLiteral("Not paired");
  static inline const QString kUnapprovedLink =
      QStringLiteral("This pairing link is not from an approved Tidewick service.");

  // Stores the service's token and moves the app onto it: `then(false)` when
  // it could not be stored (nothing changed then), `then(true)` once the app
  // runs on it.
  using Adopt = std::function<void(const QString& token, const std::optional<QString>& locationId,
                                   std::function<void(bool adopted)> then)>;

  Pairing(platform::Clock& clock, platform::HttpsClient& https, const platform::ComputerName& computerName, Adopt adopt,
          QObject* parent = nullptr);

  const QString& code() const { return code_; }
  const PairingState& state() const { return state_; }

  // The user's edit of the pairing form.
  void setCode(const QString& code);
  // Empties the form, as unpairing does; where the code came from stays.
  void clearCode();
  // A pairing link's code: fills in the form and waits for the user's Pair.
  void fillFromLink(const QString& code);
  // Exchanges the code for a device token at `cloudBase`. `done` runs on the
  // main thread once this call has finished its work.
  void pair(const QString& cloudBase, std::function<void()> done = nullptr);

 Q_SIGNALS:
  void codeChanged();
  void stateChanged();
  // The text for the user's error line and for the status line.
  void errorReported(const QString& text);
  void statusReported(const QString& text);
  void panelRequested();
  void setupPageRequested();
  void activationRequested();
  // The success banner went up, and later down again.
  void succeeded();
  void successEnded();

 private:
  friend class AppModelTestAccess;

  void setState(const PairingState& state);
  void change(const std::function<void(PairingState&)>& edit);
  void assignCode(const QString& code);
  void finish(const platform::HttpResult& result, const std::function<void()>& done);
  void showSuccess();
  void close();

  platform::Clock& clock_;
  platform::HttpsClient& https_;
  const platform::ComputerName& computerName_;
  Adopt adopt_;
  QString code_;
  PairingState state_;
};
