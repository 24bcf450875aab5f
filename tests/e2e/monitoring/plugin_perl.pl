#!/usr/bin/perl
# check_orvadaemon's status lines as the monitoring plugins' own Perl modules
# read them, for test_check.py. Reads status lines on stdin; for each, prints
# one line per performance datum, tab-separated:
#   label value uom warning critical min max state
# The first seven are Monitoring::Plugin::Performance's parse of the datum
# ("unparsed" when it takes none). state is Monitoring::Plugin::Range's
# decision on that value with the datum's own warning and critical fields:
# 0 OK, 1 WARNING, 2 CRITICAL, "invalid" for a field it refuses. (The
# fields are split here, because Performance does not take a range that
# starts with '@', which the plugins' format allows.) An empty line ends
# each status line.
use strict;
use warnings;
use Monitoring::Plugin::Performance use_die => 1;
use Monitoring::Plugin::Range;

while (my $line = <STDIN>) {
    chomp $line;
    my (undef, $perf) = split /\|/, $line, 2;
    for my $datum (split ' ', $perf // "") {
        my ($p) = Monitoring::Plugin::Performance->parse_perfstring($datum);
        my (undef, $warn, $crit) = split /;/, $datum, -1;
        my $state = 0;
        if ($p) {
            for ([$crit, 2], [$warn, 1]) {
                my ($text, $raised) = @$_;
                next unless defined $text && $text ne "";
                my $range = Monitoring::Plugin::Range->parse_range_string($text);
                if (!defined $range) { $state = "invalid"; last }
                if ($range->check_range($p->value)) { $state = $raised; last }
            }
        }
        my @fields = $p ? ($p->label, $p->value, map { $_ // "" } $p->uom, $p->warning, $p->critical, $p->min, $p->max)
                        : ("unparsed") x 7;
        print join("\t", @fields, $p ? $state : "unparsed"), "\n";
    }
    print "\n";
}
