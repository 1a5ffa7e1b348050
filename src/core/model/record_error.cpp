/*
 * Builds the what() text as "path: problem", or the problem alone when the path is empty.
 */
#include "core/model/record_error.h"

namespace talvo {

RecordError::RecordError(const QString& path, const QString& problem)
    : std::runtime_error(
          (path.isEmpty() ? problem : path + QStringLiteral(": ") + problem).toStdString()),
      path_(path),
      problem_(problem) {}

}  // namespace talvo
