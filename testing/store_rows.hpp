// A test's own connection to the agent's state store (review.sqlite), for
// rows the agent never writes and rows it never shows.
#pragma once

#include <chrono>
#include <filesystem>

#include "common/sqlite.hpp"

namespace testkit {

// A read-write connection to the existing store at `file`. It may stay open
// beside the agent's own: the store keeps its file in WAL mode, so readers
// never block its writes, and a write waits up to 1.5 s for the other's lock,
// as the agent does.
inline sqlite::Database open_store_rows(const std::filesystem::path& file) {
  return sqlite::Database::open(file, SQLITE_OPEN_READWRITE, std::chrono::milliseconds(1500));
}

}  // namespace testkit
