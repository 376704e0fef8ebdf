# Qt's headers cost most of what one of our files takes to compile, so a
# build tree parses them twice in all: once for the targets on Qt Core alone
# and once for those on Qt Widgets. Each family's precompiled header belongs
# to its lowest target; the others reuse it.
#
# GCC takes a precompiled header only where every macro defined when it was
# made is defined alike (-Winvalid-pch warns otherwise, and the file is parsed
# as usual): a holder defines no more than the Qt module macros, and every
# target that reuses its header links at least the same Qt modules.
#
# A unity build parses Qt's headers once per unity source already, and there
# making the header cost more than it saved (the Release tree: 300 s of CPU
# with it, 243 s without), so unity trees go without.

set(WIREVANE_PCH_QT_CORE
  <QtCore/QByteArray> <QtCore/QString> <QtCore/QStringList> <QtCore/QList>
  <QtCore/QObject> <QtCore/QPointer> <QtCore/QTimer> <QtCore/QThread>
  <QtCore/QCoreApplication> <QtCore/QEventLoop> <QtCore/QElapsedTimer>
  <QtCore/QDateTime> <QtCore/QFile> <QtCore/QFileInfo> <QtCore/QDir>)
set(WIREVANE_PCH_QT_WIDGETS ${WIREVANE_PCH_QT_CORE}
  <QtGui/QAccessible> <QtGui/QKeyEvent> <QtGui/QPainter> <QtGui/QFontMetricsF>
  <QtWidgets/QApplication> <QtWidgets/QWidget> <QtWidgets/QAbstractScrollArea>
  <QtWidgets/QScrollBar> <QtWidgets/QStyle> <QtWidgets/QPushButton>
  <QtWidgets/QCheckBox> <QtWidgets/QComboBox> <QtWidgets/QLineEdit>)

# wirevane_precompile_qt(target CORE|WIDGETS): TARGET holds that family's
# precompiled header.
function(wirevane_precompile_qt target family)
  if(CMAKE_UNITY_BUILD)
    return()
  endif()
  target_precompile_headers(${target} PRIVATE ${WIREVANE_PCH_QT_${family}})
endfunction()

# wirevane_reuse_qt_headers(target): TARGET reuses the Widgets family's
# precompiled headers where it links a widgets layer, the Qt Core family's
# where it links Qt at all, and none where it has no Qt.
function(wirevane_reuse_qt_headers target)
  if(CMAKE_UNITY_BUILD)
    return()
  endif()
  set(widgets wirevane_controls wirevane_hex_tool wirevane_main_window wirevane_app Qt6::Widgets)
  set(core wirevane_platform wirevane_text wirevane_settings wirevane_network wirevane_test_support
           Qt6::Core Qt6::Network Qt6::Test)
  get_target_property(libraries ${target} LINK_LIBRARIES)
  set(holder "")
  foreach(library IN LISTS libraries)
    if(library IN_LIST widgets)
      set(holder wirevane_controls)
      break()
    elseif(library IN_LIST core)
      set(holder wirevane_platform)
    endif()
  endforeach()
  if(holder)
    target_precompile_headers(${target} REUSE_FROM ${holder})
  endif()
endfunction()
