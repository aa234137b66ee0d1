// quill_send: a phone's half of the protocol, for sending from a PC.
#include "platform/platform.h"
#include "sender/send_main.h"

int main(int argc, char** argv) {
  return qn::send_main(qn::platform().sys->sys_arguments(argc, argv));
}
