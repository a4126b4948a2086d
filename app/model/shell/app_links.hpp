// The app's own links: which start argument carries one, and which go to the
// review window rather than to the pairing link handler.
#pragma once

#include <QStringList>
#include <QUrl>

#include <optional>

// The URL after the first "--url" among `arguments` (the program path
// included), when there is one and it parses, in the form a hand-over to the
// running app carries it. Later "--url"s do not count.
std::optional<QUrl> launchURL(const QStringList& arguments);

// A tidewick: URL whose host is "review" or whose path is "/review", in any case.
bool isReviewLink(const QUrl& url);
