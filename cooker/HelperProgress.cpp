#include "cooker/HelperProgress.h"

// No cook runs through the helper process yet: nothing to poll.
void PollHelperCookProgress(SimpleSkyvane*) {}
