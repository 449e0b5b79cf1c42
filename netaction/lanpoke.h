// The network action program: Wake-on-LAN, TCP messages and HTTP via curl.
#pragma once

int lanpoke_main(int argc, char **argv);
int run_wol(const char *ip, int port, const char *mac);
int run_tcp(const char *ip, int port, const char *cmd_encoded);
int run_curl(const char *url, const char *postdata);
int hex2byte(char c);
char *url_decode(const char *str);
char from_hex(char ch);
