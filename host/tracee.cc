// host module, being written
