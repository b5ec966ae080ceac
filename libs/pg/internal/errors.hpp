#pragma once
#include "libs/base/error.hpp"
#include "libs/pg/error.hpp"

namespace qor::pg::internal {

// err carrying the server's diagnostics, for ErrorInfo to find.
Error AttachInfo(Error err, PgErrorInfo info);

}  // namespace qor::pg::internal
