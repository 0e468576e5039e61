"""Capability bits a bond announces; callers join them with bitwise or."""
CAP_MTU_DETECTION = 1 << 0
CAP_SPEED_DETECTION = 1 << 1
CAP_SCHEDULE_TUNING = 1 << 2
