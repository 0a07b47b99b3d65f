// The driver's process-wide state shared by start-up, the monitoring loop,
// the checkpoint file and the periodic trickle (declared in driver.h).
#include "driver.h"

double elapsed_time = 0;
double trickle_period = 0;
