#include "firmware/firmwarePage.h"

// The main-board update is added together with its updater.
void firmwarePage::startMainBoardUpdate() {}
