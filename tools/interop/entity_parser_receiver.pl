#!/usr/bin/perl
# A webhook receiver that reads each form with HTTP::Entity::Parser, the form reader of
# Plack::Request, behind HTTP::Daemon, which takes chunked request bodies.
#
# Usage: perl entity_parser_receiver.pl
#
# Listens on a free port of 127.0.0.1 and prints "listening port=N reader=HTTP::Entity::Parser/V".
# Each request is answered 201 (400 when the form cannot be read) and reported as one JSON line on
# standard output: the request's method, path and headers, each part's name, filename, media type,
# length and SHA-256, the metadata part's JSON as parsed and its keys as dotted paths. The parser
# keeps no headers of a field, so a field's media type is reported empty.
use strict;
use warnings;

use Digest::SHA;
use HTTP::Daemon;
use HTTP::Entity::Parser;
use HTTP::Response;
use JSON::PP;

$| = 1;

sub key_paths {
  my ($value, $prefix) = @_;
  return () unless ref $value eq 'HASH';
  return map { ($prefix . $_, key_paths($value->{$_}, $prefix . $_ . '.')) } keys %$value;
}

sub part {
  my ($name, $filename, $content_type, $size, $sha) = @_;
  return {name => $name, filename => $filename, content_type => $content_type, size => $size,
          sha256 => $sha->hexdigest};
}

sub read_form {
  my ($request, $report) = @_;
  my $content = $request->content;
  open(my $input, '<', \$content) or die "cannot read the body: $!";
  my %env = (REQUEST_METHOD => $request->method, CONTENT_TYPE => $request->header('Content-Type'),
             CONTENT_LENGTH => length $content, 'psgi.input' => $input);
  my $parser = HTTP::Entity::Parser->new(buffer_length => 65536);
  $parser->register('multipart/form-data', 'HTTP::Entity::Parser::MultiPart');
  my ($params, $uploads) = $parser->parse(\%env);

  my %fields;
  for (my $i = 0; $i < @$params; $i += 2) {
    my ($name, $value) = @$params[$i, $i + 1];
    $fields{$name} = $value;
    my $sha = Digest::SHA->new(256);
    $sha->add($value);
    push @{$report->{parts}}, part($name, '', '', length $value, $sha);
  }
  for (my $i = 0; $i < @$uploads; $i += 2) {
    my $upload = $uploads->[$i + 1];
    my %headers = @{$upload->{headers}};
    my ($type) = map { $headers{$_} } grep { lc eq 'content-type' } keys %headers;
    my $sha = Digest::SHA->new(256);
    $sha->addfile($upload->{tempname}, 'b');
    push @{$report->{parts}},
      part($upload->{name}, $upload->{filename}, $type // '', $upload->{size}, $sha);
  }
  my $metadata = JSON::PP->new->utf8->decode($fields{metadata} // die "no metadata field\n");
  $report->{metadata} = $metadata;
  $report->{metadata_keys} = [sort(key_paths($metadata, ''))];
}

sub receive {
  my ($request) = @_;
  my %report = (method => $request->method, path => $request->uri->path,
                content_type => $request->header('Content-Type') // '',
                plugin_id => $request->header('X-Zanth-Plugin-Id') // '',
                delivery_id => $request->header('X-Zanth-Delivery-Id') // '',
                parts => [], error => '');
  my $status = 201;
  if (!eval { read_form($request, \%report); 1 }) {
    $report{error} = "$@";
    $status = 400;
  }
  print JSON::PP->new->utf8->canonical->encode(\%report), "\n";
  return $status;
}

my $daemon = HTTP::Daemon->new(LocalAddr => '127.0.0.1', LocalPort => 0, ReuseAddr => 1)
  or die "cannot listen on 127.0.0.1: $!\n";
printf "listening port=%d reader=HTTP::Entity::Parser/%s\n", $daemon->sockport,
  $HTTP::Entity::Parser::VERSION;
while (my $conn = $daemon->accept) {
  while (my $request = $conn->get_request) {
    $conn->send_response(HTTP::Response->new(receive($request)));
  }
  $conn->close;
}
