// Enumerations that are stored or sent by a text of their own: each one lists
// its texts in case order in a RawValues table, and these two functions go
// between case and text. A text the table does not list gives no case.
#pragma once

#include <QString>
#include <QStringView>

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

template <class E>
struct RawValues;  // static constexpr std::array<std::string_view, N> texts, in case order

template <class E>
QString toRaw(E value) {
  const std::string_view text = RawValues<E>::texts.at(static_cast<std::size_t>(value));
  return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

template <class E>
std::optional<E> fromRaw(QStringView text) {
  const auto& texts = RawValues<E>::texts;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (text == QLatin1String(texts[i].data(), static_cast<qsizetype>(texts[i].size()))) return static_cast<E>(i);
  }
  return std::nullopt;
}
