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
  uint64_t size;  // as listed: the progress dialog's measure
};

struct outcome {
  int files = 0;       // recovered whole
  uint64_t bytes = 0;  // their sizes added up
  bool cancelled = false;
};

// Recovers rows into folder. A target that cannot be created (it exists, say) gets the error box
// and is left as it was; a recovery that fails for any reason removes its partial file and says
// why; the others go on. The dialog's Cancel ends the current call and skips the rest.
outcome run(searchservice::client& client, QWidget* parent, const QString& folder,
            const std::vector<row>& rows);

}  // namespace recovery
