/* connect_once - a short C program that makes one connection: the start figure of the socket front benchmark. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 2)
        return 2;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {0};
    a.sin_family = AF_INET;
    a.sin_port = htons((unsigned short)atoi(argv[1]));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    char c = 0;
    if (fd < 0 || connect(fd, (struct sockaddr*)&a, sizeof a) != 0 || write(fd, &c, 1) != 1 ||
        read(fd, &c, 1) != 1)
        return 1;
    close(fd);
    return 0;
}
