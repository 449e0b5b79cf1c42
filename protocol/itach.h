// The iTach-compatible protocol (TCP 4998).
#pragma once

int process_gcstr(const char *process_buf, int process_len, int socket_fp, int queued);
