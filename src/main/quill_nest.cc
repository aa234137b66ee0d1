// quill_nest: the server, as a service or in a console.
#include "host/entry.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  return qn::host_main(qn::platform().sys->sys_arguments(argc, argv));
}
