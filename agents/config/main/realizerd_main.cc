// realizerd: the configuration agent.
#include "agents/config/main/agent.h"

int main(int argc, char** argv) { return CfgAgent::RunRealizerd(argc, argv); }
