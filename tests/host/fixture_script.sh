#!/bin/sh
# A shell script in the program directory: the host must never start it.
touch "$0.ran"
