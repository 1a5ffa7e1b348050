#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

// What the player cuts from what it logs, besides the registered secrets that the log handler
// replaces (logging::redact): signed addresses carry their credentials in the query, and a
// command text may be large or carry such addresses.
namespace talvo::logging {

// An address as it is logged: without its query, user name, password and fragment.
QString addressForLog(const QUrl& url);

// `text` with the query (and fragment) of every address in it cut to "?...": from a "?" or "#"
// that follows "://" (or JSON's ":\/\/") in the same token to the end of that token. A token ends
// at white space, a quote or an angle bracket.
QString withoutAddressQueries(const QString& text);

// A received command text as it is logged: the query of every address cut to "?...", every quoted
// value over 120 characters cut, and the whole cut to 2000 characters. Linear in the size; the
// text need not be JSON.
QString commandTextForLog(const QByteArray& payload);

}  // namespace talvo::logging
