"""A small statistics fixture whose figures are worked out by hand in the tests."""
from harness import Fixture, brell_row, qex_row

F = 1709287200  # 2024-03-01 10:00:00 UTC
HOUR = ["--from", "2024-03-01 10:00", "--to", "2024-03-01 11:00"]
THREE_HOURS = ["--from", "2024-03-01 10:00", "--to", "2024-03-01 13:00"]
RESELLER_CONTAINER = 1000000500


def one_hour(server_id="localhost"):
    """Two sampling instants in the hour; 2001 busy with faults, 2002 with a zero limit."""
    s = server_id
    return Fixture().raw(
        qex_row(0, F + 60, s), qex_row(0, F + 120, s),
        qex_row(2001, F + 60, s, cpu=100, cpu_limit=200, cpu_fault=1, mem=10, mem_limit=20, io=1000, io_limit=2000),
        qex_row(2001, F + 120, s, cpu=300, cpu_limit=200, cpu_fault=2, mem=30, mem_limit=20, io=3000, io_limit=2000),
        qex_row(2002, F + 60, s, cpu=50, cpu_limit=0, mep=3, mep_limit=10, mep_fault=4),
        qex_row(RESELLER_CONTAINER, F + 60, s, cpu=40, cpu_limit=100),
        # Outside the window, and another server's row inside it: never read.
        qex_row(2001, F - 60, s, cpu=99999, cpu_limit=1),
        qex_row(2001, F + 3600, s, cpu=99999, cpu_limit=1),
        qex_row(2003, F + 60, s + "-other", cpu=99999, cpu_limit=1),
    ).brell(
        brell_row(2001, F + 60, s, sum_cpu=12.25, sum_read=1.5, sum_write=2.0, limit_cpu_on_period_end=400,
                  limit_read_on_period_end=1, limit_write_on_period_end=2),
        brell_row(2004, F + 90, s, sum_cpu=1.0),
    )


def with_hourly(server_id="localhost"):
    """Three hours where the middle hour exists raw and aggregated with different figures."""
    s = server_id
    return Fixture().raw(
        qex_row(0, F + 60, s), qex_row(0, F + 5000, s),
        qex_row(2001, F + 60, s, cpu=100, cpu_limit=500),
        # Inside the aggregated span: the hourly row stands for it and this row is skipped.
        qex_row(2001, F + 5000, s, cpu=99999, cpu_limit=500),
    ).hourly(
        qex_row(2001, F + 7200, s, cpu=1000, cpu_limit=500, cpu_fault=2, time=60),
        qex_row(0, F + 7200, s, time=60),
    )
