/*
 * Supplies one shared report whose calls do nothing, built on first use.
 */
#include "machine/report.h"

namespace velmo {

ReportServices& NoReport() {
    static ReportServices nowhere;
    return nowhere;
}

}  // namespace velmo
