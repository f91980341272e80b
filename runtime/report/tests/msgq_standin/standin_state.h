// The stand-in message-queue library's record of the calls it received, as
// the library keeps it (standin_state()) and the client's tests read it: one
// layout for both sides.
#pragma once

struct StandinState {
  int calls[10];
  // slot 0
  long open_number;
  unsigned char open_session[16];
  int open_size;
  char open_text[256];
  // slot 4
  char log_user[64];
  unsigned char log_session[16];
  unsigned log_partition;
  char log_name[64];
  char log_attrs[256];
  // slot 7
  char send_user[64];
  unsigned send_partition;
  long send_number;
  char send_name[64];
  long send_arg;
  // pass-through slots 3, 8, 9
  long pass_args[4];
};
