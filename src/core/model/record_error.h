#pragma once

#include <QString>
#include <stdexcept>

namespace talvo {

// A server record could not be read. `path` names the key that failed, from the top of the
// document ("results[2].contentListDetails[0].contentList[1].file_size"); it is empty when the
// document itself is at fault (malformed text, not an object).
class RecordError : public std::runtime_error {
  public:
    RecordError(const QString& path, const QString& problem);

    const QString& path() const noexcept { return path_; }
    const QString& problem() const noexcept { return problem_; }

  private:
    QString path_;
    QString problem_;
};

}  // namespace talvo
