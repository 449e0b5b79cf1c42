// The native text protocol (lines beginning with Q).
#pragma once

int process_uartstr(const char *process_buf, int process_len, int socket_fp, int queued);
void echoack(const char *process_buf, int process_len, int socket_fp);
void ircode_cmd(const char *process_buf, int process_len, int socket_fp, int outp_start,
                int queued);
void ircoden_cmd(const char *process_buf, int process_len, int socket_fp, int outp_start,
                 int queued);
int getdec(const char *buf, int len);
int strpos(const char *haystack, const char *needle, int nth);
