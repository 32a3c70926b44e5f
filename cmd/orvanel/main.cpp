/*
 * Hands the arguments to orvanel::cmd::Main and exits with its result.
 */
#include "cmd/orvanel/cmd.h"

int main(int argc, char** argv) { return orvanel::cmd::Main(argc, argv); }
