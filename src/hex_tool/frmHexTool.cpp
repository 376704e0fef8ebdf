#include "hex_tool/frmHexTool.h"

TfrmHexConversionTool::TfrmHexConversionTool(QWidget *owner) : QWidget(owner, Qt::Window)
{
    setObjectName(QStringLiteral("frmHexConversionTool"));
    setWindowTitle(QStringLiteral("Hex Conversion Tool"));
}
