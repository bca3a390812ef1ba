#!/usr/bin/python3
"""Writes a digital store file that holds a sampling configuration and no samples.

    /usr/bin/python3 examples/rate_store_file.py /tmp/velocore/rate.store 1000000
    /usr/bin/python3 examples/rate_store_file.py rate.store 48000000 --zero-time 1700000000000.25

Restored into a digital store that holds nothing yet (the store's StartDeserialization action with the file's "path"),
before any sample reaches the store, the file gives it its sample rate and sample-zero time (Unix milliseconds, 0 unless
given): the samples that follow, such as those of an analyzer plug-in's simulation, which carries no sampling
configuration, are then placed in time at that rate. Needs only Python 3.

The file is written as a digital store spills itself: one chunk, its length as an unsigned 32-bit number and then its
bytes, every number little-endian. The chunk holds the store's header (the sample rate as a double, the sample-zero
time as whole milliseconds, a signed 64-bit number, and fractional milliseconds, a double, then the time comparison
epsilon 1e-15 as a double) followed by the stored data: the byte 1 (a sampling configuration is set), the same four
numbers again, the count of sample chunks (unsigned 32-bit, 0) and the count of samples (unsigned 64-bit, 0).
"""

import argparse
import math
import os
import struct
import sys

# Every time the server keeps is compared within this many seconds; the file records it.
EPSILON_SECONDS = 1e-15


def store_file_bytes(sample_rate, zero_milliseconds):
    whole = math.floor(zero_milliseconds)
    configuration = struct.pack("<dqdd", sample_rate, whole, zero_milliseconds - whole, EPSILON_SECONDS)
    chunk = configuration + struct.pack("<B", 1) + configuration + struct.pack("<IQ", 0, 0)
    return struct.pack("<I", len(chunk)) + chunk


def main():
    # The help is this file's opening text: what the file is for and its bytes.
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("path", help="the file to write (replaced if it exists)")
    parser.add_argument("rate", type=float, help="samples per second, more than 0")
    parser.add_argument("--zero-time", type=float, default=0.0, metavar="MILLISECONDS",
                        help="the time of sample 0 in Unix milliseconds (default 0)")
    arguments = parser.parse_args()
    if not (math.isfinite(arguments.rate) and arguments.rate > 0):
        parser.error("the rate must be a number of samples per second above 0")
    if not math.isfinite(arguments.zero_time) or abs(arguments.zero_time) >= 2.0**63:
        parser.error("the zero time must be a number of Unix milliseconds")
    data = store_file_bytes(arguments.rate, arguments.zero_time)
    # Written beside the destination and renamed over it, so that a failure leaves no partial file there.
    partial = arguments.path + ".partial"
    try:
        with open(partial, "wb") as output:
            output.write(data)
            output.flush()
            os.fsync(output.fileno())
        os.replace(partial, arguments.path)
    except OSError as error:
        if os.path.exists(partial):
            os.unlink(partial)
        sys.exit("rate_store_file.py: cannot write %s: %s" % (arguments.path, error.strerror))
    print("%s: %d bytes, %g samples per second from %r ms" %
          (arguments.path, len(data), arguments.rate, arguments.zero_time))


if __name__ == "__main__":
    main()
