// tidewick-defaults write DOMAIN KEY -string VALUE: stores one text value in
// the app's preferences files, as `defaults write` would on a Mac. The install
// script runs it after the app has gone, so it must stand alone.
#include <cstdio>
#include <cstring>

#include "app/platform/preferences.hpp"

int main(int argc, char** argv) {
  if (argc != 6 || std::strcmp(argv[1], "write") != 0 || std::strcmp(argv[4], "-string") != 0) {
    std::fputs("usage: tidewick-defaults write DOMAIN KEY -string VALUE\n", stderr);
    return 2;
  }
  platform::FilePreferences preferences;
  const auto domain = preferences.domain(QString::fromUtf8(argv[2]));
  if (!domain || !domain->setValue(QString::fromUtf8(argv[3]), platform::PlistValue{QString::fromUtf8(argv[5])})) {
    std::fputs("tidewick-defaults: the preferences could not be written\n", stderr);
    return 1;
  }
  return 0;
}
