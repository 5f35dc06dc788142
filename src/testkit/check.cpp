#include "testkit/check.h"

#include <SQLiteCpp/Exception.h>
#include <sqlite3.h>

#include <array>
#include <utility>

#include "testkit/platform/os_error.h"

namespace testkit {
namespace {

#define TESTKIT_RESULT_CODE(code) \
  std::pair<int, const char*> { code, #code }
constexpr std::array kResultCodes = {
    TESTKIT_RESULT_CODE(SQLITE_OK),       TESTKIT_RESULT_CODE(SQLITE_ERROR),
    TESTKIT_RESULT_CODE(SQLITE_INTERNAL), TESTKIT_RESULT_CODE(SQLITE_PERM),
    TESTKIT_RESULT_CODE(SQLITE_ABORT),    TESTKIT_RESULT_CODE(SQLITE_BUSY),
    TESTKIT_RESULT_CODE(SQLITE_LOCKED),   TESTKIT_RESULT_CODE(SQLITE_NOMEM),
    TESTKIT_RESULT_CODE(SQLITE_READONLY), TESTKIT_RESULT_CODE(SQLITE_INTERRUPT),
    TESTKIT_RESULT_CODE(SQLITE_IOERR),    TESTKIT_RESULT_CODE(SQLITE_CORRUPT),
    TESTKIT_RESULT_CODE(SQLITE_NOTFOUND), TESTKIT_RESULT_CODE(SQLITE_FULL),
    TESTKIT_RESULT_CODE(SQLITE_CANTOPEN), TESTKIT_RESULT_CODE(SQLITE_PROTOCOL),
    TESTKIT_RESULT_CODE(SQLITE_EMPTY),    TESTKIT_RESULT_CODE(SQLITE_SCHEMA),
    TESTKIT_RESULT_CODE(SQLITE_TOOBIG),   TESTKIT_RESULT_CODE(SQLITE_CONSTRAINT),
    TESTKIT_RESULT_CODE(SQLITE_MISMATCH), TESTKIT_RESULT_CODE(SQLITE_MISUSE),
    TESTKIT_RESULT_CODE(SQLITE_NOLFS),    TESTKIT_RESULT_CODE(SQLITE_AUTH),
    TESTKIT_RESULT_CODE(SQLITE_FORMAT),   TESTKIT_RESULT_CODE(SQLITE_RANGE),
    TESTKIT_RESULT_CODE(SQLITE_NOTADB),   TESTKIT_RESULT_CODE(SQLITE_NOTICE),
    TESTKIT_RESULT_CODE(SQLITE_WARNING),  TESTKIT_RESULT_CODE(SQLITE_ROW),
    TESTKIT_RESULT_CODE(SQLITE_DONE),
};
#undef TESTKIT_RESULT_CODE

const char* result_code_name(int code) {
  for (const auto& [value, name] : kResultCodes) {
    if (value == code) return name;
  }
  return "unknown result code";
}

// "SQLite error 1 (SQLITE_ERROR): no such table: messages"; the extended code is added when it
// says more than the primary one. SQLiteCpp's own errors carry no code (-1).
std::string describe_sqlite(const SQLite::Exception& e) {
  const int code = e.getErrorCode();
  if (code < 0) return fmt::format("SQLite error: {}", e.what());
  const int extended = e.getExtendedErrorCode();
  if (extended < 0 || extended == code) {
    return fmt::format("SQLite error {} ({}): {}", code, result_code_name(code), e.what());
  }
  return fmt::format("SQLite error {} ({}, extended code {}): {}", code, result_code_name(code),
                     extended, e.what());
}

}  // namespace

std::string describe_current_exception() {
  if (!std::current_exception()) return "no exception";
  try {
    throw;
  } catch (const SQLite::Exception& e) {
    return describe_sqlite(e);
  } catch (const OsError& e) {
    return e.describe();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace testkit
