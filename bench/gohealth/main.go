// gohealth: the Go reference server of `make bench`. It answers GET /v1/health over TLS with
// the daemon's health body, given in a file, when the request carries the bearer token, as a
// minimal net/http server would; anything else gets 401 or 404. Standard library only.
//
//	gohealth -addr 127.0.0.1:PORT -cert CHAIN.pem -key KEY.pem -token-file F -body-file F
package main

import (
	"crypto/tls"
	"flag"
	"log"
	"net/http"
	"os"
	"strings"
)

func main() {
	addr := flag.String("addr", "", "listen address, host:port")
	cert := flag.String("cert", "", "certificate chain, PEM")
	key := flag.String("key", "", "private key, PEM")
	tokenFile := flag.String("token-file", "", "file holding the bearer token")
	bodyFile := flag.String("body-file", "", "file holding the health answer body")
	flag.Parse()

	token, err := os.ReadFile(*tokenFile)
	if err != nil {
		log.Fatal(err)
	}
	body, err := os.ReadFile(*bodyFile)
	if err != nil {
		log.Fatal(err)
	}
	want := "Bearer " + strings.TrimRight(string(token), "\n")

	mux := http.NewServeMux()
	mux.HandleFunc("/v1/health", func(w http.ResponseWriter, r *http.Request) {
		h := w.Header()
		h["Date"] = nil // the daemon sends none either: the same answer bytes
		if r.Header.Get("Authorization") != want {
			w.WriteHeader(http.StatusUnauthorized)
			return
		}
		h["Content-Type"] = []string{"application/json"}
		w.Write(body)
	})
	server := &http.Server{
		Addr:      *addr,
		Handler:   mux,
		TLSConfig: &tls.Config{MinVersion: tls.VersionTLS12},
		ErrorLog:  log.New(os.Stderr, "", 0),
	}
	log.Fatal(server.ListenAndServeTLS(*cert, *key))
}
