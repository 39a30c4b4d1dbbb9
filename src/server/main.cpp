#include "infra/log/log.h"

int main() {
  VQ_INFO("vq_server", "Starting Velquin Agent Server");
  return 0;
}
