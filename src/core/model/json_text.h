#pragma once

#include <QByteArray>
#include <QString>
#include <cstddef>
#include <nlohmann/json.hpp>

// JSON text and printed forms shared by the server records and by whoever stores them.
namespace talvo {

// Documents nested deeper than this are refused: real pages are a few levels deep, and the
// limit keeps every recursive walk over a decoded value on a small stack.
inline constexpr int kMaxJsonDepth = 128;

// Decodes JSON text. Malformed text, or text nested deeper than kMaxJsonDepth, throws
// RecordError; the message gives the byte offset but never echoes the text itself.
nlohmann::ordered_json parseJsonText(const QByteArray& text);

// Compact UTF-8 JSON text of a value; invalid UTF-8 inside strings is replaced, never thrown on.
QByteArray jsonText(const nlohmann::ordered_json& value);

// The printed form of a decoded value: strings bare, whole numbers in decimal, other numbers as
// realNumberText, true/false/null as words, lists "[a, b]", maps "{k: v}" in received order.
QString printedForm(const nlohmann::ordered_json& value);

// Shortest decimal text that reads back as the same double, with ".0" on whole values
// (0.0 -> "0.0", 12.5 -> "12.5", 1e21 -> "1e+21").
QString realNumberText(double value);

// Deep equality of decoded values: lists element by element, maps entry by entry whatever their
// order, numbers by value (10 equals 10.0).
bool jsonValuesEqual(const nlohmann::ordered_json& a, const nlohmann::ordered_json& b);
// A hash that agrees with jsonValuesEqual.
std::size_t jsonValueHash(const nlohmann::ordered_json& value);

}  // namespace talvo
