#pragma once
#include <QWidget>

class TfrmHexConversionTool : public QWidget {
    Q_OBJECT
public:
    explicit TfrmHexConversionTool(QWidget *owner);
};
