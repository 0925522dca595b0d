/*
 * Sends the image in lock-step with the target: the next record goes out only after status 0, and
 * the first missing or non-zero answer ends the transfer.
 */
#include "updater/transfer.h"

#include <cstdio>

#include "profiles/profile.h"
#include "updater/upgrade_image.h"

namespace update {

namespace {

// Each character stands for two records in a row.
constexpr char kSpinner[] = "--\\\\||//";
// Leaves out the terminating zero, so the index wraps from 7 to 0.
constexpr int kSpinnerLength = sizeof(kSpinner) - 1;

}  // namespace

TransferResult TransferImage(SerialPort& port, const ImageBuffer& image, std::uint32_t length) {
    std::uint32_t offset = 0;
    int spinner = 0;
    while (offset < length) {
        const std::uint32_t recordLength = RecordLength(image[offset]);
        // Share already accepted, rounded down: 37 of 74 bytes gives 50, and offset < length keeps
        // it below 100.
        const auto percentage = static_cast<int>(static_cast<std::uint64_t>(offset) * 100u / length);
        std::printf(profile::kProgressFormat, kSpinner[spinner], percentage);
        spinner = (spinner + 1) % kSpinnerLength;
        std::fflush(stdout);

        (void)port.Write(image + offset, recordLength);
        std::uint8_t status = 0;
        if (port.Read(&status, 1) == 0) {
            std::printf("\nFailed: Target is not responding.\n");
            return TransferResult::kNotResponding;
        }
        if (status != 0) {
            std::printf("\nError. Error code %d.\n", static_cast<int>(status));
            return TransferResult::kRejected;
        }
        // At least 5, so the loop ends; RunWithFile's CheckImage call ensures the last step lands
        // exactly on length.
        offset += recordLength;
    }
    std::printf("\rTransferring.. 100%% done.  \n");
    return TransferResult::kUpdated;
}

}  // namespace update
