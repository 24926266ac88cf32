// Recovery of deleted files into a folder the user chose: one recover call per row, in list
// order, each into a file created new, while a progress dialog keeps the window painting.
#pragma once

#include <QString>
#include <cstdint>
#include <vector>

class QWidget;

namespace searchservice {
class client;
}

namespace recovery {

struct row {
  QString path;   // the full path, as the volume names it
  int64_t entry;  // its record number
  QString name;   // the file name, made safe before use
  uint64_t size;  // as listed: the progress dialog's measure; results::nosize for a folder
};

struct outcome {
  int files = 0;       // recovered whole
  uint64_t bytes = 0;  // their sizes added up
  int skipped = 0;     // folders, which have no data to recover
  bool cancelled = false;
};

// Recovers rows into folder, each into a file created new: a name taken is numbered as nvfind
// numbers it ("a (1).txt"); a target that cannot be created gets the error box; a recovery that
// fails for any reason removes its partial file and says why; the others go on. Folders are
// skipped and named in one box at the end. The dialog's Cancel ends the current call and skips
// the rest.
outcome run(searchservice::client& client, QWidget* parent, const QString& folder,
            const std::vector<row>& rows);

}  // namespace recovery
