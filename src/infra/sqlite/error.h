#pragma once
// The error of every SQLite operation in the server.
#include <string>

namespace vq_infra::sqlite {

struct Error {
  enum class Kind {
    Open,            // the database could not be opened or set up
    AcquireTimeout,  // no connection became free within the pool's acquire timeout
    Busy,            // the database stayed locked past the busy timeout
    ReadOnly,        // a write on a read-only database
    Constraint,      // a UNIQUE, NOT NULL, FOREIGN KEY or CHECK constraint refused a change
    Query,           // any other failure of a statement
    InvalidUrl,      // a connection URL that cannot be read
  };
  Kind kind;
  std::string message;
  int code = 0;  // SQLite's extended result code, where one applies
};

const char* to_string(Error::Kind kind);

}  // namespace vq_infra::sqlite
