// quill_nest_tray: the service's icon in each user's notification area (Windows only).
#include "platform/platform.h"
#include "tray/win32/app.h"

int main(int argc, char** argv) {
  return qn::tray_main(qn::platform().sys->sys_arguments(argc, argv));
}
