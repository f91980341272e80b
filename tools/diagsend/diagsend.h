// The diagnostics sender: uploads one dump file to the diagnostic server by
// FTP (passive mode, binary) over explicit FTPS (AUTH TLS, control and data
// protected, the server's certificate verified against the system's and the
// user's trusted roots). A server that does not take AUTH TLS gets no upload
// and never sees the user name or the password. The crash handler starts it
// as a separate process, so that the upload runs outside the crashed
// process.
#pragma once

#include <string>

namespace vorn {

// Uploads the file local to server ("host" or "host:port"; port 21 when none)
// under remote (a path below the login directory), logging in as user with
// password. A file of that name already on the server is kept: the upload
// takes the name with the next free sequence number before its suffix
// ("_2", "_3", ... up to 99). A transfer that fails after the server took
// the STOR has what it left on the server removed (DELE). Nothing is written
// to standard output. Each connection is made within 30 s and the upload
// ends within 100 s (the removal gets 15 s more), within the crash
// handler's 120 s wait for the sender. Returns 0 on success, else a non-zero
// code; error receives a short reason. The local file is never changed.
int diag_upload(const std::string& local, const std::string& server, const std::string& remote,
                const std::string& user, const std::string& password, std::string* error);

// The program: arguments LOCAL SERVER REMOTE; the user name and the password
// come on standard input, one line each (never on the command line, which
// other accounts can read). Returns the exit code (0: uploaded).
int diagsend_main(int argc, char** argv);

}  // namespace vorn
