// Received IR: tick frames to Pronto lines, distributed to the cloud agent,
// the native clients and the web capture.
#pragma once

void process_rxcode(const char *buf, int buf_len, const char *devid, int rptcd);
