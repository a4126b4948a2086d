// The review model's last error, with its symbol; hidden while there is none.
// The detail pane shows it, and so does the placeholder when the list could
// not be read.
#pragma once

#include <QString>

#include "app/ui/review/review_look.hpp"

class ReviewErrorLine final : public review_look::SymbolLabel {
 public:
  explicit ReviewErrorLine(QWidget* parent);
  void showMessage(const QString& message);
};
