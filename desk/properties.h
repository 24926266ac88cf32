// The properties dialog of a result (template 128): what the service reads of the file's MFT
// record, and for a deleted file how much of it the volume has reused and where its clusters lie.
#pragma once

#include <QString>
#include <cstdint>
#include <memory>

#include "rpc/searchservice.h"

class QAction;
class QDialog;
class QWidget;

namespace properties {

// The dialog filled from p (template 128; null when the module lacks it), for the caller to show.
// name: the file's name as the list shows it, for the title.
std::unique_ptr<QDialog> build(QWidget* parent, const QString& name,
                               const searchservice::fileproperties& p);

// Asks the service for record entry of the drive ("C:") and shows the dialog, modal; a call or
// a record that fails is told in an error box instead.
void show(QWidget* parent, searchservice::client& client, const QString& drive, int64_t entry,
          const QString& name);

// The menu item and key (Alt+Enter) that open it: string 180, for parent's menus.
QAction* action(QWidget* parent);

}  // namespace properties
