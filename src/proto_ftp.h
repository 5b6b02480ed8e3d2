// The FTP gateway: ftp:// URLs for HTTP clients. The control connection to
// the FTP server is the connection's server socket (opened or taken from the
// server pool by the upstream set-up); it logs in once and goes back to the
// pool logged in. A directory is answered with an HTML page (and actions on
// it taken from the URL's query), a file with its bytes over a data
// connection, passive or active. Anonymous downloads are cached and
// revalidated by the date in the directory listing.
#pragma once

#include <cstdint>

class Filebuf;
class Socket;
struct CONNECTION_T;

// 1 when the request was answered (page, file or redirect); -1 when it
// failed after or without an error page (keepalive_server is then 0).
int protocol_ftp(CONNECTION_T* connection);

// Reads replies from the control connection within the ftp time-out until
// one whose code is code1 or code2 (code2 0: any reply); that code. When the
// replies stop, the code of the last one read; -1 when none came. A
// multi-line reply is read whole, so no line of it is left for the next.
int ftp_code_wait(CONNECTION_T* connection, int code1, int code2);

// Opens a data connection (PASV or PORT, as the ftp section says) for the
// command formatted from format, sends it at the right moment and reads its
// first reply; the data socket, or NULL when the connection could not be
// made or the server refused the command.
Socket* ftp_transfer_setup(CONNECTION_T* connection, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
// Reads count bytes (-1: to the close) from the data socket into a new
// buffer, the data socket standing in for the server socket meanwhile; a
// transfer cut short sets CONNECTION_FAILED.
Filebuf* ftp_transfer_filebuf(CONNECTION_T* connection, int side, Socket* data, int64_t count);
// Relays count bytes (-1: to the close) from the data socket to the client
// the same way; the bytes relayed.
int64_t ftp_transfer(CONNECTION_T* connection, int side, Socket* data, int64_t count);

// The read callback on the data socket of a file download: stores the
// bytes and counts them against the download quota; -1 stops the transfer.
int protocol_ftp_read_callback(void* connection, int n, char* bytes);
