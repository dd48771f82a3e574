/*
 * Hands the command line to app::run and exits with the status it returns.
 */
#include "app/run.hpp"

int main(int argc, char** argv) { return app::run(argc, argv); }
