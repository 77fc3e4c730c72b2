/* The configuration language: a text of commands becomes an ordered command
 * list. The first error of any kind ends the parse and releases everything
 * built so far. */
%define api.pure full
%define parse.error verbose
%define api.value.type {union fw_value_}

%code requires {
#include "config_value.h"
}

%code provides {
int yylex(YYSTYPE* value, YYLTYPE* location, void* scanner);
void yyerror(YYLTYPE* location, FWStatus_t* status, void* scanner, const char* name,
             LumoFirewall::CLumoFWCmdList** list, LumoFirewall::CLumoFWCmdConfig** config, const char* message);
}

%code {
#include <cstring>

#include "config_actions.h"
#include "config_parse.h"
#include "lumofw/addrset_cmds.h"
#include "lumofw/debug_cmds.h"
#include "lumofw/kif_cmds.h"
#include "lumofw/lb_cmds.h"
#include "lumofw/l7_tables.h"
#include "lumofw/ruleset_cmds.h"
#include "lumofw/ruleset_query_cmds.h"
#include "lumofw/spoofguard_cmds.h"
#include "lumofw/timeout_cmds.h"
#include "lumofw/util.h"

using namespace LumoFirewall;

#define PTRACE(...) PARSE_TRACE(__VA_ARGS__)
// Runs an action body; whatever it throws ends the parse (config_parse.cc).
#define ACT(...)                                                      \
  try {                                                               \
    __VA_ARGS__                                                       \
  } catch (...) {                                                     \
    ActionFailed(&yylloc, status, scanner, name, list, config);       \
    YYABORT;                                                          \
  }
#define EXTRA (static_cast<fw_parse_extra_*>(yyget_extra_of(scanner)))
// The scanner keeps no columns and errors name the scanner's line, so every
// location stays the initial one and the parser keeps no stack of them: the
// scanner and yyerror are handed this one, which nothing writes.
namespace {
YYLTYPE yylloc = {1, 1, 1, 1};
}
#define yylex(value, scanner) yylex(value, &yylloc, scanner)
#define yyerror(...) yyerror(&yylloc, __VA_ARGS__)
}

%parse-param {FWStatus_t* status} {void* scanner} {const char* name}
%parse-param {LumoFirewall::CLumoFWCmdList** list} {LumoFirewall::CLumoFWCmdConfig** config}
%lex-param {void* scanner}

%token TK_END 0 "$end"
%token TK_COMMENT "TK_COMMENT"
%token TK_CREATE "keyword create" 
%token TK_ADD "keyword add" 
%token TK_DELETE "keyword delete" 
%token TK_REPLACE "keyword replace" 
%token TK_DESCRIBE "keyword describe" 
%token TK_DESTROY "keyword destroy" 
%token TK_ENABLE "keyword enable" 
%token TK_DISABLE "keyword disable" 
%token TK_SET "keyword set" 
%token TK_REORDER "keyword reorder" 
%token TK_CLEAR "keyword clear" 
%token TK_RULESET "keyword ruleset" 
%token TK_ADDRSET "keyword addrset" 
%token TK_ATTRSET "keyword attrset" 
%token TK_ATTRIBUTE "keyword attribute" 
%token TK_ADDRESS "keyword address" 
%token TK_SHARED "keyword shared" 
%token TK_RULE "keyword rule" 
%token TK_MARROWSWITCH "keyword marrowswitch" 
%token TK_PORT "keyword port" 
%token TK_ROOT "keyword root" 
%token TK_DEFAULT "keyword default" 
%token TK_AGENT "keyword agent" 
%token TK_MARROWPORT "keyword marrowport" 
%token TK_INET "keyword inet" 
%token TK_INET6 "keyword inet6" 
%token TK_IP "keyword ip" 
%token TK_MAC "keyword mac" 
%token TK_VNIC "keyword vnic" 
%token TK_FILTER "keyword filter" 
%token TK_VIF "keyword vif" 
%token TK_SIZE "keyword size" 
%token TK_INFO "keyword info" 
%token TK_STAT "keyword stat" 
%token TK_REVISION "keyword revision" 
%token TK_CHECKSUM "keyword checksum" 
%token TK_AT "keyword at" 
%token TK_INOUT "keyword inout" 
%token TK_IN "keyword in" 
%token TK_OUT "keyword out" 
%token TK_OF "keyword of" 
%token TK_TO "keyword to" 
%token TK_AS "keyword as" 
%token TK_WITH "keyword with" 
%token TK_AND "keyword and" 
%token TK_INTO "keyword into" 
%token TK_FROM "keyword from" 
%token TK_ALL "keyword all" 
%token TK_PASS "keyword pass/accept" 
%token TK_ENCRYPT "keyword encrypt" 
%token TK_DROP "keyword drop" 
%token TK_REJECT "keyword reject/deny" 
%token TK_JUMPTO "keyword jumpto" 
%token TK_PUNT "keyword punt" 
%token TK_PBR "keyword pbr" 
%token TK_SNAT "keyword snat" 
%token TK_DNAT "keyword dnat" 
%token TK_LB "keyword lb" 
%token TK_IDP_DETECT "keyword idp_detect" 
%token TK_IDP_PROTECT "keyword idp_protect" 
%token TK_DUV "keyword duv" 
%token TK_LOG "keyword log" 
%token TK_NOFLOW "keyword noflow" 
%token TK_LBRULE "keyword lbrule" 
%token TK_RTT "keyword rtt" 
%token TK_TAG "keyword tag" 
%token TK_STATELESS "keyword stateless" 
%token TK_SLOPPY "keyword sloppy" 
%token TK_DSCP "keyword dscp" 
%token TK_FTP "keyword ftp" 
%token TK_ORACLE "keyword oracle" 
%token TK_DCERPC "keyword dcerpc" 
%token TK_SUNRPC "keyword sunrpc" 
%token TK_DIVERT "keyword divert" 
%token TK_MACREWRITE "keyword macrewrite" 
%token TK_COPY "keyword copy" 
%token TK_NOT "keyword not" 
%token TK_ETHERTYPE "keyword ethertype" 
%token TK_PROTOCOL "keyword protocol" 
%token TK_FLAG "keyword flag" 
%token TK_FLAGS "keyword flags" 
%token TK_SYN "keyword SYN" 
%token TK_FIN "keyword FIN" 
%token TK_RST "keyword RST" 
%token TK_PSH "keyword PSH" 
%token TK_ACK "keyword ACK" 
%token TK_URG "keyword URG" 
%token TK_ECE "keyword ECE" 
%token TK_CWR "keyword CWR" 
%token TK_NS "keyword NS" 
%token TK_OPTION "keyword option" 
%token TK_ICMPTYPE "keyword icmptype" 
%token TK_TYPECODE "keyword typecode" 
%token TK_LIST "keyword list" 
%token TK_CONNECTION "keyword connection" 
%token TK_COUNT "keyword count" 
%token TK_SPOOFGUARD "keyword spoofguard" 
%token TK_KIF "keyword kif" 
%token TK_ANY "keyword any" 
%token TK_CONFIG "keyword config" 
%token TK_DEVICE "keyword device" 
%token TK_FILE "keyword file" 
%token TK_SOCKET "keyword socket" 
%token TK_GRICOM "keyword gricom" 
%token TK_SAVE "keyword save" 
%token TK_DEBUG "keyword debug" 
%token TK_STRICT "keyword strict" 
%token TK_TIMEOUT "keyword timeout" 
%token TK_KEYPOLICY "keyword keypolicy" 
%token TK_POOLOPT "keyword poolopt" 
%token TK_LBTYPE "keyword lbtype" 
%token TK_LBOPTIONS "keyword lboptions" 
%token TK_LBIDLETIMEOUT "keyword lbidletimeout" 
%token TK_LBCLOSETIMEOUT "keyword lbclosetimeout" 
%token TK_LB_L4 "keyword lb-l4" 
%token TK_LB_L7 "keyword lb-l7" 
%token TK_ROUND_ROBIN "keyword round-robin" 
%token TK_RANDOM "keyword random" 
%token TK_TCP_CONN_BALANCE "keyword tcp-conn-balance" 
%token TK_EXPORTVER "keyword exportver" 
%token TK_EXTSRCPROFILE "keyword extsrcprofile" 
%token TK_ATTRPROFILE "keyword attrprofile" 
%token TK_IDSPROFILE "keyword idsprofile" 
%token TK_CONNATTR "keyword connattr" 
%token TK_DOMAIN2IP "keyword domain2ip" 
%token TK_UID2SIDMAP "keyword uid2sidmap" 
%token TK_UUID "keyword uuid" 
%token TK_MAPPED "keyword mapped" 
%token TK_GOTO_FILTER "keyword goto_filter" 
%token TK_RULE_CATEGORY_ID "keyword rule category id" 
%token TK_RULE_BUCKET_FILTER_ID "keyword rule bucket filter id" 
%token TK_LBRACKET "["
%token TK_RBRACKET "]"
%token TK_LBRACE "{"
%token TK_RBRACE "}"
%token TK_SEMICOLON ";"
%token TK_DASH "-"
%token TK_COMMA ","
%token TK_COLON ":"
%token TK_DOT "."
%token <text> TK_IPV4_CIDR "IPv4 address with CIDR"
%token <text> TK_IPV4_MASK "IPv4 address with mask"
%token <ip4range> TK_IPV4_RANGE "IPv4 address with range"
%token <text> TK_IPV4 "IPv4 address"
%token <text> TK_IPV6 "IPv6 address"
%token <text> TK_IPV6_CIDR "IPv6 address with CIDR"
%token <ip6range> TK_IPV6_RANGE "IPv6 address with range"
%token <text> TK_IPV4_PORT "IPv4:port"
%token <text> TK_ANY_PORT "Any:port"
%token <ether> TK_ETHER "Ethernet address"
%token <ether2> TK_ETHER_RANGE "Ethernet address with range"
%token <ether2> TK_ETHER_MASK "Ethernet address with mask"
%token <uuidport> TK_UUID_PORT "UUID:port"
%token <text> TK_STRING "double-quoted string"
%token <dec> TK_DECIMAL "decimal"
%token <hex> TK_HEX "hex"
%token <range> TK_RANGE "range"

%type <none> Firewall
%type <cmds> Rule_Cmd_List
%type <cmd> Rule_Command Cmd_Create_RuleSet Cmd_Get_Root_RuleSet Cmd_Set_Root_RuleSet Cmd_Clear_Root_RuleSet
%type <cmd> Cmd_Destroy_RuleSet Cmd_Destroy_All_RuleSet Cmd_Set_RuleSet_Jump Cmd_Get_RuleSet_Jump
%type <cmd> Cmd_Clear_RuleSet_Jump Cmd_Clear_RuleSet
%type <cmd> Cmd_Create_AddrSet Cmd_Clear_AddrSet Cmd_Destroy_AddrSet Cmd_Destroy_All_AddrSet Cmd_Get_AddrSet_Size
%type <cmd> Cmd_Get_AddrSet_Info Cmd_Get_Address_Of_AddrSet Cmd_Get_AddrSet_Count Cmd_Get_AddrSet_List
%type <cmd> Cmd_Get_AddrSet_Stat
%type <cmd> Cmd_Get_Rule_Count_Of_RuleSet Cmd_Get_RuleSet_Info Cmd_Get_Rule_Of_RuleSet Cmd_Get_Stat_Of_RuleSet
%type <cmd> Cmd_Get_RuleSet_Count Cmd_Get_RuleSet_List
%type <cmd> Cmd_Create_SpoofGuard Cmd_Delete_SpoofGuard Cmd_Check_SpoofGuard Cmd_Get_SpoofGuard_Stat
%type <cmd> Cmd_Get_Kif_Stat Cmd_Clear_Kif_Stat Cmd_Config
%type <cmd> Cmd_Get_Connection_Count Cmd_Set_Connection_By_Filter Cmd_Set_Connection_By_List Cmd_Set_All_Connection
%type <cmd> Cmd_Get_Connection_Stat Cmd_Clear_All_Connection
%type <cmd> Cmd_Get_Exportver Cmd_Set_Exportver Cmd_Get_LB_Config Cmd_Get_LB_Stat Cmd_Debug
%type <u32> Export_Version
%type <text> Optional_Save_to
%type <connection> Single_Connection
%type <connections> Connection_List
%type <address> Single_IP_Address_Or_Any
%type <endpoint> Single_IP_Port Single_IP_Or_Any_Port
%type <u32> Nat_Kind
%type <ids> ID_List Single_ID_Or_List
%type <addresses> IP_List Single_IP_Or_List MAC_List Single_MAC_Or_List
%type <address> IP_Address_Or_Any Attribute_Obj Single_Attribute_Obj
%type <addresses> Attribute_List Single_Attribute_Or_List Optional_Single_Attribute_Or_List
%type <text> RuleSet_Name Optional_Rule_Tag
%type <rules> Rule_List Set_of_Rules
%type <rule> Single_Rule
%type <dec> Rule_Position Optional_Rule_Category_ID Optional_Rule_Bucket_ID
%type <u32> Rule_Direction Optional_Rule_AF LB_Type Pool_Option
%type <container> Optional_ExtSrc_Profile_Spec Optional_Attribute_Profile_Spec
%type <uuid> Optional_IDS_Profile_Spec
%type <protocol> Rule_Protocol
%type <matches> Optional_Protocol_Spec Protocol_Spec Proto_Spec_List Optional_Port_Spec
%type <match> Single_Proto_Spec Single_Port_Spec
%type <ports> L4_Port_List
%type <u16> Single_TCP_Flag_Or_List TCP_Flag_List TCP_Flag Optional_Persist_Timeout
%type <address> Src_Addr_Spec Dst_Addr_Spec Address_Spec Single_IP_Address IP_Address MAC_Address Single_MAC_Address
%type <action> Rule_Action Single_Rule_Action
%type <action_flags> Optional_Rule_Action_Flag With_Rule_Action_Flag As_Dynamic_App
%type <u16> Rule_Action_Flag_List
%type <text> Key_Policy
%type <port> MARROW_Port Optional_MARROW_Port
%type <cmd> Cmd_Create_AttrProfile Cmd_Delete_AttrProfile Cmd_Set_Connection_Attr Cmd_Add_Domain_IP_Map Cmd_Set_Uid2Sid_Mapping
%type <connection> Optional_ConnSpec
%type <dec> Optional_StateID
%type <l7strings> L7AttrStringValueList
%type <l7ints> L7AttrIntValueList
%type <l7uints> L7AttrUintValueList
%type <l7uuid> L7AttrUUIDValue
%type <l7uuids> L7AttrUUIDValueList
%type <l7attrs> L7AttributeList Single_L7Attribute_Or_List

/* The command list is released by the failure itself, also once it has
   become Firewall. */
%destructor { delete $$; } <cmd> <rules> <rule> <protocol> <matches> <match> <ports> <address> <action>
%destructor { delete $$; } <container> <addresses> <ids> <connections> <connection>
%destructor { delete $$; } <l7strings> <l7ints> <l7uints> <l7uuid> <l7uuids> <l7attrs>

%%

Firewall
  : Rule_Cmd_List { PTRACE("     Firewall => Rule_Command*\n"); $$ = nullptr; (void)$1; }
  ;

Rule_Cmd_List
  : %empty {
      PTRACE("     Rule_Command* => <empty>\n");
      ACT($$ = new CLumoFWCmdList(); *list = $$;)
      PTRACE(" created cmd list\n\n");
    }
  | Rule_Cmd_List Rule_Command {
      PTRACE("     Rule_Command* => Rule_Command* Rule_Command\n");
      $$ = $1;
      if ($2) {
        PTRACE(" adding cmd to cmd list\n\n");
        $$->addCmd($2);
      }
    }
  ;

Rule_Command
  : Cmd_Create_RuleSet ";" { PTRACE("     Rule_Command => Cmd_Create_RuleSet ;\n"); $$ = $1; }
  | Cmd_Get_Root_RuleSet ";" { PTRACE("     Rule_Command => Cmd_Get_Root_RuleSet ;\n"); $$ = $1; }
  | Cmd_Set_Root_RuleSet ";" { PTRACE("     Rule_Command => Cmd_Set_Root_RuleSet ;\n"); $$ = $1; }
  | Cmd_Clear_Root_RuleSet ";" { PTRACE("     Rule_Command => Cmd_Clear_Root_RuleSet ;\n"); $$ = $1; }
  | Cmd_Destroy_RuleSet ";" { PTRACE("     Rule_Command => Cmd_Destroy_RuleSet ;\n"); $$ = $1; }
  | Cmd_Destroy_All_RuleSet ";" { PTRACE("     Rule_Command => Cmd_Destroy_All_RuleSet ;\n"); $$ = $1; }
  | Cmd_Set_RuleSet_Jump ";" { PTRACE("     Rule_Command => Cmd_Set_RuleSet_Jump ;\n"); $$ = $1; }
  | Cmd_Get_RuleSet_Jump ";" { PTRACE("     Rule_Command => Cmd_Get_RuleSet_Jump ;\n"); $$ = $1; }
  | Cmd_Clear_RuleSet_Jump ";" { PTRACE("     Rule_Command => Cmd_Clear_RuleSet_Jump ;\n"); $$ = $1; }
  | Cmd_Clear_RuleSet ";" { PTRACE("     Rule_Command => Cmd_Clear_RuleSet ;\n"); $$ = $1; }
  | Cmd_Get_Rule_Count_Of_RuleSet ";" { PTRACE("     Rule_Command => Cmd_Get_Rule_Count_Of_RuleSet ;\n"); $$ = $1; }
  | Cmd_Get_RuleSet_Info ";" { PTRACE("     Rule_Command => Cmd_Get_RuleSet_Info ;\n"); $$ = $1; }
  | Cmd_Get_Rule_Of_RuleSet ";" { PTRACE("     Rule_Command => Cmd_Get_Rule_Of_RuleSet ;\n"); $$ = $1; }
  | Cmd_Get_Stat_Of_RuleSet ";" { PTRACE("     Rule_Command => Cmd_Get_Stat_Of_RuleSet ;\n"); $$ = $1; }
  | Cmd_Get_RuleSet_Count ";" { PTRACE("     Rule_Command => Cmd_Get_RuleSet_Count ;\n"); $$ = $1; }
  | Cmd_Get_RuleSet_List ";" { PTRACE("     Rule_Command => Cmd_Get_RuleSet_List ;\n"); $$ = $1; }
  | Cmd_Create_SpoofGuard ";" { PTRACE("     Rule_Command => Cmd_Create_SpoofGuard ;\n"); $$ = $1; }
  | Cmd_Delete_SpoofGuard ";" { PTRACE("     Rule_Command => Cmd_Delete_SpoofGuard ;\n"); $$ = $1; }
  | Cmd_Check_SpoofGuard ";" { PTRACE("     Rule_Command => Cmd_Check_SpoofGuard ;\n"); $$ = $1; }
  | Cmd_Get_SpoofGuard_Stat ";" { PTRACE("     Rule_Command => Cmd_Get_SpoofGuard_Stat ;\n"); $$ = $1; }
  | Cmd_Get_Kif_Stat ";" { PTRACE("     Rule_Command => Cmd_Get_Kif_Stat ;\n"); $$ = $1; }
  | Cmd_Clear_Kif_Stat ";" { PTRACE("     Rule_Command => Cmd_Clear_Kif_Stat ;\n"); $$ = $1; }
  | Cmd_Config ";" { PTRACE("     Rule_Command => Cmd_Config ;\n"); $$ = $1; }
  | Cmd_Get_Connection_Count ";" { PTRACE("     Rule_Command => Cmd_Get_Connection_Count ;\n"); $$ = $1; }
  | Cmd_Set_Connection_By_Filter ";" { PTRACE("     Rule_Command => Cmd_Set_Connection_By_Filter ;\n"); $$ = $1; }
  | Cmd_Set_Connection_By_List ";" { PTRACE("     Rule_Command => Cmd_Set_Connection_By_List ;\n"); $$ = $1; }
  | Cmd_Set_All_Connection ";" { PTRACE("     Rule_Command => Cmd_Set_All_Connection ;\n"); $$ = $1; }
  | Cmd_Get_Connection_Stat ";" { PTRACE("     Rule_Command => Cmd_Get_Connection_Stat ;\n"); $$ = $1; }
  | Cmd_Clear_All_Connection ";" { PTRACE("     Rule_Command => Cmd_Clear_All_Connection ;\n"); $$ = $1; }
  | Cmd_Create_AddrSet ";" { PTRACE("     Rule_Command => Cmd_Create_AddrSet ;\n"); $$ = $1; }
  | Cmd_Clear_AddrSet ";" { PTRACE("     Rule_Command => Cmd_Clear_AddrSet ;\n"); $$ = $1; }
  | Cmd_Destroy_AddrSet ";" { PTRACE("     Rule_Command => Cmd_Destroy_AddrSet ;\n"); $$ = $1; }
  | Cmd_Destroy_All_AddrSet ";" { PTRACE("     Rule_Command => Cmd_Destroy_All_AddrSet ;\n"); $$ = $1; }
  | Cmd_Get_AddrSet_Size ";" { PTRACE("     Rule_Command => Cmd_Get_AddrSet_Size ;\n"); $$ = $1; }
  | Cmd_Get_AddrSet_Info ";" { PTRACE("     Rule_Command => Cmd_Get_AddrSet_Info ;\n"); $$ = $1; }
  | Cmd_Get_Address_Of_AddrSet ";" { PTRACE("     Rule_Command => Cmd_Get_Address_Of_AddrSet ;\n"); $$ = $1; }
  | Cmd_Get_AddrSet_Count ";" { PTRACE("     Rule_Command => Cmd_Get_AddrSet_Count ;\n"); $$ = $1; }
  | Cmd_Get_AddrSet_List ";" { PTRACE("     Rule_Command => Cmd_Get_AddrSet_List ;\n"); $$ = $1; }
  | Cmd_Get_AddrSet_Stat ";" { PTRACE("     Rule_Command => Cmd_Get_AddrSet_Stat ;\n"); $$ = $1; }
  | Cmd_Create_AttrProfile ";" { PTRACE("     Rule_Command => Cmd_Create_AttrProfile ;\n"); $$ = $1; }
  | Cmd_Delete_AttrProfile ";" { PTRACE("     Rule_Command => Cmd_Delete_AttrProfile ;\n"); $$ = $1; }
  | Cmd_Set_Connection_Attr ";" { PTRACE("     Rule_Command => Cmd_Set_Connection_Attr ;\n"); $$ = $1; }
  | Cmd_Add_Domain_IP_Map ";" { PTRACE("     Rule_Command => Cmd_Add_Domain_IP_Map ;\n"); $$ = $1; }
  | Cmd_Set_Uid2Sid_Mapping ";" { PTRACE("     Rule_Command => Cmd_Set_Uid2Sid_Mapping ;\n"); $$ = $1; }
  | Cmd_Get_Exportver ";" { PTRACE("     Rule_Command => Cmd_Get_Exportver ;\n"); $$ = $1; }
  | Cmd_Set_Exportver ";" { PTRACE("     Rule_Command => Cmd_Set_Exportver ;\n"); $$ = $1; }
  | Cmd_Get_LB_Config ";" { PTRACE("     Rule_Command => Cmd_Get_LB_Config ;\n"); $$ = $1; }
  | Cmd_Get_LB_Stat ";" { PTRACE("     Rule_Command => Cmd_Get_LB_Stat ;\n"); $$ = $1; }
  | Cmd_Debug ";" { PTRACE("     Rule_Command => Cmd_Debug ;\n"); $$ = $1; }
  ;

/* ---- Rule-set commands ---- */

RuleSet_Name
  : TK_STRING { Strncpy(EXTRA->ruleSet, $1, sizeof EXTRA->ruleSet); $$ = $1; }
  ;

Cmd_Create_RuleSet
  : TK_CREATE TK_RULESET RuleSet_Name Optional_MARROW_Port TK_WITH Set_of_Rules {
      PTRACE("     Cmd_Create_RuleSet => create ruleset <string> MARROW_Port? with Set_of_Rules\n");
      ACT(auto rules = Own($6); FWRuleSetID_t id = CheckedRuleSetID($3);
          $$ = new CLumoFWCmdCreateRuleSet($4, id, FWRuleSetID_t{}, rules.get()); rules.release();)
    }
  | TK_CREATE TK_RULESET RuleSet_Name Optional_MARROW_Port Set_of_Rules {
      PTRACE("     Cmd_Create_RuleSet => create ruleset <string> MARROW_Port? Set_of_Rules\n");
      ACT(auto rules = Own($5); FWRuleSetID_t id = CheckedRuleSetID($3);
          $$ = new CLumoFWCmdCreateRuleSet($4, id, FWRuleSetID_t{}, rules.get()); rules.release();)
    }
  | TK_CREATE TK_RULESET RuleSet_Name Optional_MARROW_Port TK_JUMPTO TK_STRING TK_WITH Set_of_Rules {
      PTRACE("     Cmd_Create_RuleSet => create ruleset <string> MARROW_Port? jumpto <string> with Set_of_Rules\n");
      ACT(auto rules = Own($8); FWRuleSetID_t id = CheckedRuleSetID($3); FWRuleSetID_t jump = CheckedRuleSetID($6);
          $$ = new CLumoFWCmdCreateRuleSet($4, id, jump, rules.get()); rules.release();)
    }
  | TK_CREATE TK_RULESET RuleSet_Name Optional_MARROW_Port TK_WITH Single_Rule {
      PTRACE("     Cmd_Create_RuleSet => create ruleset <string> MARROW_Port? with Single_Rule\n");
      ACT(auto rule = Own($6); FWRuleSetID_t id = CheckedRuleSetID($3);
          auto rules = std::make_unique<CLumoFWRuleList>(false); rules->addRule(rule.release());
          $$ = new CLumoFWCmdCreateRuleSet($4, id, FWRuleSetID_t{}, rules.get()); rules.release();)
    }
  | TK_CREATE TK_RULESET RuleSet_Name Optional_MARROW_Port {
      PTRACE("     Cmd_Create_RuleSet => create ruleset <string> MARROW_Port?\n");
      ACT(FWRuleSetID_t id = CheckedRuleSetID($3); $$ = new CLumoFWCmdCreateRuleSet($4, id, FWRuleSetID_t{});)
    }
  ;

Cmd_Get_Root_RuleSet
  : TK_DESCRIBE TK_ROOT TK_RULESET Optional_MARROW_Port {
      PTRACE("     Cmd_Get_Root_RuleSet => describe root ruleset MARROW_Port?\n");
      ACT($$ = new CLumoFWCmdGetRootRuleSet($4);)
    }
  ;

Cmd_Set_Root_RuleSet
  : TK_SET TK_ROOT TK_RULESET TK_STRING Optional_MARROW_Port {
      PTRACE("     Cmd_Set_Root_RuleSet => set root ruleset <string> MARROW_Port?\n");
      ACT(FWRuleSetID_t layer3 = RootRuleSetID($4, ""), layer2 = RootRuleSetID($4, "_L2");
          $$ = new CLumoFWCmdSetRootRuleSet($5, layer3, layer2);)
    }
  | TK_SET TK_ROOT TK_RULESET TK_STRING TK_AND TK_STRING Optional_MARROW_Port {
      PTRACE("     Cmd_Set_Root_RuleSet => set root ruleset <string> and <string> MARROW_Port?\n");
      ACT(FWRuleSetID_t layer3 = CheckedRuleSetID($4), layer2 = CheckedRuleSetID($6);
          $$ = new CLumoFWCmdSetRootRuleSet($7, layer3, layer2);)
    }
  ;

Cmd_Clear_Root_RuleSet
  : TK_CLEAR TK_ROOT TK_RULESET Optional_MARROW_Port {
      PTRACE("     Cmd_Clear_Root_RuleSet => clear root ruleset MARROW_Port?\n");
      ACT($$ = new CLumoFWCmdClearRootRuleSet($4);)
    }
  ;

Cmd_Destroy_RuleSet
  : TK_DESTROY TK_RULESET TK_STRING Optional_MARROW_Port {
      PTRACE("     Cmd_Destroy_RuleSet => destroy ruleset <string> MARROW_Port?\n");
      ACT(FWRuleSetID_t id = CheckedRuleSetID($3); $$ = new CLumoFWCmdDestroyRuleSet($4, id);)
    }
  ;

Cmd_Destroy_All_RuleSet
  : TK_DESTROY TK_ALL TK_RULESET Optional_MARROW_Port {
      PTRACE("     Cmd_Destroy_All_RuleSet => destroy all ruleset MARROW_Port?\n");
      ACT($$ = new CLumoFWCmdDestroyAllRuleSet($4);)
    }
  ;

Cmd_Set_RuleSet_Jump
  : TK_SET TK_JUMPTO TK_OF TK_RULESET TK_STRING TK_AS TK_STRING Optional_MARROW_Port {
      PTRACE("     Cmd_Set_RuleSet_Jump => set jumpto of ruleset <string> as <string> MARROW_Port?\n");
      ACT(FWRuleSetID_t id = CheckedRuleSetID($5), jump = CheckedRuleSetID($7);
          $$ = new CLumoFWCmdSetRuleSetJump($8, id, jump);)
    }
  ;

Cmd_Get_RuleSet_Jump
  : TK_DESCRIBE TK_JUMPTO TK_OF TK_RULESET TK_STRING Optional_MARROW_Port {
      PTRACE("     Cmd_Get_RuleSet_Jump => describe jumpto of ruleset <string> MARROW_Port?\n");
      ACT(FWRuleSetID_t id = CheckedRuleSetID($5); $$ = new CLumoFWCmdGetRuleSetJump($6, id);)
    }
  ;

Cmd_Clear_RuleSet_Jump
  : TK_CLEAR TK_JUMPTO TK_OF TK_RULESET TK_STRING Optional_MARROW_Port {
      PTRACE("     Cmd_Clear_RuleSet_Jump => clear jumpto of ruleset <string> MARROW_Port? jumpto\n");
      ACT(FWRuleSetID_t id = CheckedRuleSetID($5); $$ = new CLumoFWCmdClearRuleSetJump($6, id);)
    }
  ;

Cmd_Clear_RuleSet
  : TK_CLEAR TK_RULE TK_OF TK_RULESET TK_STRING Optional_MARROW_Port {
      PTRACE("     Cmd_Clear_RuleSet => clear rule of ruleset <string> MARROW_Port?\n");
      ACT(FWRuleSetID_t id = CheckedRuleSetID($5); $$ = new CLumoFWCmdClearRuleSet($6, id);)
    }
  ;

/* ---- Connection commands ---- */

Cmd_Get_Connection_Count
  : TK_DESCRIBE TK_CONNECTION TK_COUNT Optional_MARROW_Port {
      PTRACE("     Cmd_Get_Connection_Count => describe connection count MARROW_Port?\n");
      ACT($$ = new CLumoFWCmdGetConnectionCount($4, nullptr);)
    }
  ;

Cmd_Set_Connection_By_Filter
  : TK_SET TK_CONNECTION Optional_MARROW_Port {
      PTRACE("     Cmd_Set_Connection_By_Filter => set connection MARROW_Port?\n");
      ACT(FWConnFilter_ filter{}; $$ = new CLumoFWCmdSetConnectionByFilter($3, &filter);)
    }
  ;

Cmd_Set_Connection_By_List
  : TK_SET TK_CONNECTION Optional_MARROW_Port TK_WITH "{" Connection_List "}" {
      PTRACE("     Cmd_Set_Connection => set connection MARROW_Port? with { Connection* }\n");
      ACT(auto connections = Own($6); $$ = new CLumoFWCmdSetConnectionByList($3, connections.get());
          connections.release();)
    }
  | TK_SET TK_CONNECTION Optional_MARROW_Port TK_WITH Single_Connection {
      PTRACE("     Cmd_Set_Connection => set connection MARROW_Port? with Connection\n");
      ACT(auto connections = OneConnection($5); $$ = new CLumoFWCmdSetConnectionByList($3, connections.get());
          connections.release();)
    }
  ;

Cmd_Set_All_Connection
  : TK_SET TK_ALL TK_CONNECTION Optional_MARROW_Port {
      PTRACE("     Cmd_Set_All_Connection => set all connection MARROW_Port?\n");
      ACT($$ = new CLumoFWCmdSetAllConnection($4);)
    }
  ;

Cmd_Get_Connection_Stat
  : TK_DESCRIBE TK_CONNECTION TK_STAT Optional_MARROW_Port {
      PTRACE("     Cmd_Get_Connection_Stat => describe connection stat MARROW_Port?\n");
      ACT($$ = new CLumoFWCmdGetConnectionStat($4, nullptr, kConnectionsPerQuery, 0);)
    }
  | TK_DESCRIBE TK_CONNECTION TK_STAT TK_FROM TK_DECIMAL Optional_MARROW_Port {
      PTRACE("     Cmd_Get_Connection_Stat => describe connection stat from <number> MARROW_Port?\n");
      ACT($$ = new CLumoFWCmdGetConnectionStat($6, nullptr, kConnectionsPerQuery, (unsigned long)$5);)
    }
  ;

Cmd_Clear_All_Connection
  : TK_CLEAR TK_ALL TK_CONNECTION Optional_MARROW_Port {
      PTRACE("     Cmd_Clear_All_Connection => clear all connection MARROW_Port?\n");
      ACT($$ = new CLumoFWCmdClearAllConnection($4);)
    }
  ;

Cmd_Get_Exportver
  : TK_DESCRIBE TK_EXPORTVER Optional_MARROW_Port {
      PTRACE("     Cmd_Get_Exportver => describe exportver\n");
      ACT($$ = new CLumoFWCmdGetValtryExportver($3);)
    }
  ;

Cmd_Set_Exportver
  : TK_SET TK_EXPORTVER Export_Version Optional_MARROW_Port {
      PTRACE("     Cmd_Set_Exportver => set exportver <version>\n");
      ACT($$ = new CLumoFWCmdSetValtryExportver($4, $3);)
    }
  ;

/* ---- Rule-set queries ---- */

Nat_Kind
  : TK_SNAT { $$ = kRuleTypeSnat; }
  | TK_DNAT { $$ = kRuleTypeDnat; }
  ;

Cmd_Get_Rule_Count_Of_RuleSet
  : TK_DESCRIBE TK_RULE TK_COUNT TK_OF TK_RULESET TK_STRING Optional_MARROW_Port {
      PTRACE("     Cmd_Get_Rule_Count_Of_RuleSet => describe rule count of ruleset <string> MARROW_Port?\n");
      ACT(FWRuleSetID_t id = CheckedRuleSetID($6); $$ = new CLumoFWCmdGetRuleCountOfRuleSet($7, id, 0);)
    }
  | TK_DESCRIBE Nat_Kind TK_RULE TK_COUNT TK_OF TK_RULESET TK_STRING Optional_MARROW_Port {
      PTRACE("     Cmd_Get_Rule_Count_Of_RuleSet => describe nat rule count of ruleset <string> MARROW_Port?\n");
      ACT(FWRuleSetID_t id = CheckedRuleSetID($7); $$ = new CLumoFWCmdGetRuleCountOfRuleSet($8, id, $2);)
    }
  ;

Cmd_Get_RuleSet_Info
  : TK_DESCRIBE TK_INFO TK_OF TK_RULESET TK_STRING Optional_MARROW_Port {
      PTRACE("     Cmd_Get_RuleSet_Info => describe info of ruleset <string> MARROW_Port?\n");
      ACT(FWRuleSetID_t id = CheckedRuleSetID($5); $$ = new CLumoFWCmdGetRuleSetInfo($6, id);)
    }
  ;

Cmd_Get_Rule_Of_RuleSet
  : TK_DESCRIBE TK_RULE TK_OF TK_RULESET TK_STRING Optional_MARROW_Port {
      PTRACE("     Cmd_Get_Rule_Of_RuleSet => describe rule of ruleset <string> MARROW_Port?\n");
      ACT($$ = RulePage<CLumoFWCmdGetRuleOfRuleSet>($6, $5, 0, 0, false);)
    }
  | TK_DESCRIBE TK_RULE TK_OF TK_RULESET TK_STRING TK_FROM TK_DECIMAL Optional_MARROW_Port {
      PTRACE("     Cmd_Get_Rule_Of_RuleSet => describe rule of ruleset <string> from <number> MARROW_Port?\n");
      ACT($$ = RulePage<CLumoFWCmdGetRuleOfRuleSet>($8, $5, $7, 0, true);)
    }
  | TK_DESCRIBE TK_RULE TK_OF TK_RULESET TK_STRING Optional_MARROW_Port TK_WITH Single_ID_Or_List {
      PTRACE("     Cmd_Get_Rule_Of_RuleSet => describe rule of ruleset <string> MARROW_Port? with Single_ID_Or_List?\n");
      ACT($$ = RulesById<CLumoFWCmdGetRuleOfRuleSet>($6, $5, $8, 0);)
    }
  | TK_DESCRIBE Nat_Kind TK_RULE TK_OF TK_RULESET TK_STRING Optional_MARROW_Port {
      PTRACE("     Cmd_Get_Rule_Of_RuleSet => describe nat rule of ruleset <string> MARROW_Port?\n");
      ACT($$ = RulePage<CLumoFWCmdGetRuleOfRuleSet>($7, $6, 0, $2, false);)
    }
  | TK_DESCRIBE Nat_Kind TK_RULE TK_OF TK_RULESET TK_STRING TK_FROM TK_DECIMAL Optional_MARROW_Port {
      PTRACE("     Cmd_Get_Rule_Of_RuleSet => describe nat rule of ruleset <string> from <number> MARROW_Port?\n");
      ACT($$ = RulePage<CLumoFWCmdGetRuleOfRuleSet>($9, $6, $8, $2, true);)
    }
  | TK_DESCRIBE Nat_Kind TK_RULE TK_OF TK_RULESET TK_STRING Optional_MARROW_Port TK_WITH Single_ID_Or_List {
      PTRACE("     Cmd_Get_Rule_Of_RuleSet => describe nat rule of ruleset <string> MARROW_Port? with Single_ID_Or_List?\n");
      ACT($$ = RulesById<CLumoFWCmdGetRuleOfRuleSet>($7, $6, $9, $2);)
    }
  ;

Cmd_Get_Stat_Of_RuleSet
  : TK_DESCRIBE TK_STAT TK_OF TK_RULESET TK_STRING Optional_MARROW_Port {
      PTRACE("     Cmd_Get_Stat_Of_RuleSet => describe stat of ruleset <string> MARROW_Port?\n");
      ACT($$ = RulePage<CLumoFWCmdGetStatOfRuleSet>($6, $5, 0, 0, false);)
    }
  | TK_DESCRIBE TK_STAT TK_OF TK_RULESET TK_STRING TK_FROM TK_DECIMAL Optional_MARROW_Port {
      PTRACE("     Cmd_Get_Stat_Of_RuleSet => describe stat of ruleset <string> from <number> MARROW_Port?\n");
      ACT($$ = RulePage<CLumoFWCmdGetStatOfRuleSet>($8, $5, $7, 0, true);)
    }
  | TK_DESCRIBE TK_STAT TK_OF TK_RULESET TK_STRING Optional_MARROW_Port TK_WITH Single_ID_Or_List {
      PTRACE("     Cmd_Get_Stat_Of_RuleSet => describe stat of ruleset <string> MARROW_Port? with Single_ID_Or_List?\n");
      ACT($$ = RulesById<CLumoFWCmdGetStatOfRuleSet>($6, $5, $8, 0);)
    }
  | TK_DESCRIBE Nat_Kind TK_STAT TK_OF TK_RULESET TK_STRING Optional_MARROW_Port {
      PTRACE("     Cmd_Get_Stat_Of_RuleSet => describe nat stat of ruleset <string> MARROW_Port?\n");
      ACT($$ = RulePage<CLumoFWCmdGetStatOfRuleSet>($7, $6, 0, $2, false);)
    }
  | TK_DESCRIBE Nat_Kind TK_STAT TK_OF TK_RULESET TK_STRING TK_FROM TK_DECIMAL Optional_MARROW_Port {
      PTRACE("     Cmd_Get_Stat_Of_RuleSet => describe nat stat of ruleset <string> from <number> MARROW_Port?\n");
      ACT($$ = RulePage<CLumoFWCmdGetStatOfRuleSet>($9, $6, $8, $2, true);)
    }
  | TK_DESCRIBE Nat_Kind TK_STAT TK_OF TK_RULESET TK_STRING Optional_MARROW_Port TK_WITH Single_ID_Or_List {
      PTRACE("     Cmd_Get_Stat_Of_RuleSet => describe nat stat of ruleset <string> MARROW_Port? with Single_ID_Or_List?\n");
      ACT($$ = RulesById<CLumoFWCmdGetStatOfRuleSet>($7, $6, $9, $2);)
    }
  ;

Cmd_Get_RuleSet_Count
  : TK_DESCRIBE TK_COUNT TK_OF TK_RULESET Optional_MARROW_Port {
      PTRACE("     Cmd_Get_RuleSet_Count => describe count of ruleset MARROW_Port?\n");
      ACT($$ = new CLumoFWCmdGetRuleSetCount($5);)
    }
  ;

Cmd_Get_RuleSet_List
  : TK_DESCRIBE TK_LIST TK_OF TK_RULESET Optional_MARROW_Port {
      PTRACE("     Cmd_Get_RuleSet_List => describe list of ruleset MARROW_Port?\n");
      ACT($$ = new CLumoFWCmdGetRuleSetList($5, kRulesPerQuery, 0);)
    }
  | TK_DESCRIBE TK_LIST TK_OF TK_RULESET TK_FROM TK_DECIMAL Optional_MARROW_Port {
      PTRACE("     Cmd_Get_RuleSet_List => describe list of ruleset from <number> MARROW_Port?\n");
      ACT(uint32_t from = CheckedStart($6, "rule index value overflows");
          $$ = new CLumoFWCmdGetRuleSetList($7, kRulesPerQuery, from);)
    }
  ;

/* ---- Spoof guard, statistics and settings ---- */

Cmd_Create_SpoofGuard
  : TK_CREATE TK_SPOOFGUARD TK_WITH TK_IP Single_IP_Or_List TK_AND TK_MAC Single_MAC_Address Optional_MARROW_Port {
      PTRACE("     Cmd_Create_SpoofGuard => create spoofguard with ip Single_IP_Or_List and mac <ether> MARROW_Port?\n");
      ACT(auto addresses = Own($5); auto mac = Own(static_cast<CLumoFWAddressEther*>($8));
          $$ = new CLumoFWCmdCreateSpoofGuard($9, addresses.release(), mac.release());)
    }
  | TK_CREATE TK_SPOOFGUARD TK_WITH TK_ADDRSET TK_STRING TK_AND TK_MAC Single_MAC_Address Optional_MARROW_Port {
      PTRACE("     Cmd_Create_SpoofGuard => create spoofguard with addrset <string> and mac <ether> MARROW_Port?\n");
      ACT(auto mac = Own(static_cast<CLumoFWAddressEther*>($8)); auto set = std::make_unique<CLumoFWAddrSetID>($5, false);
          $$ = new CLumoFWCmdCreateSpoofGuard($9, set.release(), mac.release());)
    }
  ;

Cmd_Delete_SpoofGuard
  : TK_DELETE TK_SPOOFGUARD Optional_MARROW_Port {
      PTRACE("     Cmd_Delete_SpoofGuard => delete spoofguard MARROW_Port?\n");
      ACT($$ = new CLumoFWCmdDeleteSpoofGuard($3, nullptr);)
    }
  | TK_DELETE TK_SPOOFGUARD TK_WITH TK_MAC Single_MAC_Address Optional_MARROW_Port {
      PTRACE("     Cmd_Delete_SpoofGuard => delete spoofguard with mac <ether> MARROW_Port?\n");
      ACT(auto mac = Own(static_cast<CLumoFWAddressEther*>($5));
          $$ = new CLumoFWCmdDeleteSpoofGuard($6, mac.release());)
    }
  ;

Cmd_Check_SpoofGuard
  : TK_DESCRIBE TK_SPOOFGUARD Optional_MARROW_Port {
      PTRACE("     Cmd_Check_SpoofGuard => describe spoofguard MARROW_Port?\n");
      ACT($$ = new CLumoFWCmdCheckSpoofGuard($3);)
    }
  ;

Cmd_Get_SpoofGuard_Stat
  : TK_DESCRIBE TK_STAT TK_OF TK_SPOOFGUARD Optional_MARROW_Port {
      PTRACE("     Cmd_Get_SpoofGuard_Stat => describe stat of spoofguard MARROW_Port?\n");
      ACT($$ = new CLumoFWCmdGetSpoofGuardStat($5);)
    }
  ;

Cmd_Get_Kif_Stat
  : TK_DESCRIBE TK_STAT TK_OF TK_KIF Optional_MARROW_Port {
      PTRACE("     Cmd_Get_Kif_Stat => describe stat of kif MARROW_Port?\n");
      ACT($$ = new CLumoFWCmdGetKifStat($5);)
    }
  ;

Cmd_Clear_Kif_Stat
  : TK_CLEAR TK_STAT TK_OF TK_KIF Optional_MARROW_Port {
      PTRACE("     Cmd_Clear_Kif_Stat => clear stat of kif MARROW_Port?\n");
      ACT($$ = new CLumoFWCmdClearKifStat($5);)
    }
  ;

Cmd_Get_LB_Config
  : TK_DESCRIBE TK_CONFIG TK_OF TK_LB Optional_MARROW_Port {
      PTRACE("     Cmd_Get_LB_Config => describe config of lb MARROW_Port?\n");
      ACT($$ = new CLumoFWCmdGetLBConfig($5);)
    }
  ;

Cmd_Get_LB_Stat
  : TK_DESCRIBE TK_STAT TK_OF TK_LB Optional_MARROW_Port {
      PTRACE("     Cmd_Get_LB_Stat => describe stat of lb MARROW_Port?\n");
      ACT($$ = new CLumoFWCmdGetLBStat($5);)
    }
  ;

Cmd_Config
  : TK_CONFIG TK_DEVICE TK_STRING Optional_Save_to {
      PTRACE("     Cmd_Config => config device <device-name> Save_To?\n");
      ACT(ReplaceChannel(config, std::make_unique<CLumoFWCmdConfig>(true, $3, $4));)
      $$ = nullptr;
    }
  | TK_CONFIG TK_FILE TK_STRING Optional_Save_to {
      PTRACE("     Cmd_Config => config file <file-name> Save_To?\n");
      ACT(ReplaceChannel(config, std::make_unique<CLumoFWCmdConfig>(false, $3, $4));)
      $$ = nullptr;
    }
  | TK_CONFIG TK_SOCKET Single_IP_Port Optional_Save_to {
      PTRACE("     Cmd_Config => config socket <ip-port> Save_To?\n");
      ACT(ReplaceChannel(config, std::make_unique<CLumoFWCmdConfig>(true, $3.address, $3.port, $4));)
      $$ = nullptr;
    }
  | TK_CONFIG TK_GRICOM Single_IP_Port Optional_Save_to {
      PTRACE("     Cmd_Config => config gricom <ip-port> Save_To?\n");
      ACT(ReplaceChannel(config, std::make_unique<CLumoFWCmdConfig>(false, $3.address, $3.port, $4));)
      $$ = nullptr;
    }
  | TK_CONFIG TK_DEFAULT TK_AGENT TK_STRING TK_AND MARROW_Port {
      PTRACE("     Cmd_Config => config default agent <string> and MARROW_Port\n");
      EXTRA->defaultPort = *$6;
      Strncpy(EXTRA->defaultPort.agent, $4, sizeof EXTRA->defaultPort.agent);
      $$ = nullptr;
    }
  | TK_SET TK_TIMEOUT TK_STRING TK_TO TK_DECIMAL Optional_MARROW_Port {
      PTRACE("     Cmd_Config => set timeout <string> to <number>\n");
      ACT(uint32_t value = CheckedTimeout($5); $$ = new CLumoFWCmdSetTimeout($6, $3, value);)
    }
  | TK_SET TK_TIMEOUT TK_TO TK_STRING Optional_MARROW_Port {
      PTRACE("     Cmd_Config => set timeout to <string>\n");
      ACT(FWInstTimeout_ all = TimeoutList($4); $$ = new CLumoFWCmdSetTimeout($5, &all);)
    }
  | TK_DESCRIBE TK_TIMEOUT TK_STRING Optional_MARROW_Port {
      PTRACE("     Cmd_Config => describe timeout <string>\n");
      ACT($$ = new CLumoFWCmdGetTimeout($4, $3);)
    }
  | TK_DESCRIBE TK_TIMEOUT Optional_MARROW_Port {
      PTRACE("     Cmd_Config => describe timeout\n");
      ACT(FWInstTimeout_ all = EveryTimeout(); $$ = new CLumoFWCmdGetTimeout($3, &all);)
    }
  | TK_ENABLE TK_STRING TK_STRICT Optional_MARROW_Port {
      PTRACE("     Cmd_Config => enable tcp strict\n");
      ACT(ExpectTcpKeyword($2); $$ = new CLumoFWCmdConfigTCPStrict($4, true);)
    }
  | TK_DISABLE TK_STRING TK_STRICT Optional_MARROW_Port {
      PTRACE("     Cmd_Config => disable tcp strict\n");
      ACT(ExpectTcpKeyword($2); $$ = new CLumoFWCmdConfigTCPStrict($4, false);)
    }
  | TK_DESCRIBE TK_STRING TK_STRICT Optional_MARROW_Port {
      PTRACE("     Cmd_Config => describe tcp strict\n");
      ACT(ExpectTcpKeyword($2); $$ = new CLumoFWCmdGetTCPStrict($4);)
    }
  | TK_ENABLE TK_SHARED TK_ADDRSET Optional_MARROW_Port {
      PTRACE("     Cmd_Config => enable shared addrset\n");
      ACT($$ = new CLumoFWCmdConfigSharedAddrSet($4, true);)
    }
  | TK_DISABLE TK_SHARED TK_ADDRSET Optional_MARROW_Port {
      PTRACE("     Cmd_Config => disable shared addrset\n");
      ACT($$ = new CLumoFWCmdConfigSharedAddrSet($4, false);)
    }
  | TK_DESCRIBE TK_SHARED TK_ADDRSET Optional_MARROW_Port {
      PTRACE("     Cmd_Config => describe shared addrset\n");
      ACT($$ = new CLumoFWCmdGetSharedAddrSet($4);)
    }
  ;

Cmd_Debug
  : TK_DEBUG TK_STRING TK_DECIMAL Optional_MARROW_Port {
      PTRACE("     Cmd_Debug => debug <string> <number>\n");
      ACT(unsigned level = CheckedDebugLevel($3); $$ = new CLumoFWCmdEnableVerbose($4, VerboseComponent($2), level);)
    }
  ;

/* ---- Attribute profiles ---- */

Cmd_Create_AttrProfile
  : TK_CREATE TK_ATTRPROFILE TK_STRING Optional_MARROW_Port TK_WITH "{" Single_L7Attribute_Or_List "}" {
      PTRACE("     Cmd_Create_AttrProfile => Create a new Layer7 Profile\n");
      ACT($$ = NewAttrProfile($4, $3, $7);)
    }
  ;

Cmd_Delete_AttrProfile
  : TK_DELETE TK_ATTRPROFILE TK_STRING Optional_MARROW_Port {
      PTRACE("     Cmd_Delete_AttrProfile => Delete Attribute Profile\n");
      ACT(FWAddrSetID_t id = CheckedAddrSetID($3); $$ = new CLumoFWCmdDestroyAddrSet($4, id);)
    }
  ;

Cmd_Add_Domain_IP_Map
  : TK_ADD TK_DOMAIN2IP Optional_MARROW_Port L7AttrUUIDValue TK_WITH "{" Single_IP_Or_List "}" {
      ACT($$ = NewDomainMap($3, $4, $7);)
    }
  ;

Cmd_Set_Uid2Sid_Mapping
  : TK_SET TK_UID2SIDMAP Optional_MARROW_Port TK_STRING "{" L7AttrStringValueList "}" {
      ACT($$ = NewUid2Sid($3, $4, $6);)
    }
  ;

Cmd_Set_Connection_Attr
  : TK_SET TK_CONNATTR Optional_MARROW_Port Optional_ConnSpec Optional_StateID TK_WITH "{" Single_L7Attribute_Or_List "}" {
      ACT($$ = NewConnAttr($3, $4, $5, $8);)
    }
  ;

/* ---- Address-set commands ---- */

Cmd_Create_AddrSet
  : TK_CREATE TK_STRING TK_ATTRSET { EXTRA->attributeKey = FWAttribute_str2key(const_cast<char*>($2)); }
    TK_STRING Optional_MARROW_Port Optional_Single_Attribute_Or_List {
      PTRACE("     Cmd_Create_AddrSet => create addrset <string> MARROW_Port? with Single_Attribute_Or_List\n");
      ACT($$ = NewAddrSet($6, $5, FW_ADDRSET_ATTR, $7);)
    }
  | TK_CREATE TK_ADDRSET TK_STRING Optional_MARROW_Port TK_WITH Single_IP_Or_List {
      PTRACE("     Cmd_Create_AddrSet => create addrset <string> MARROW_Port? with Single_IP_Or_List\n");
      ACT($$ = NewAddrSet($4, $3, FW_ADDRSET_IP, $6);)
    }
  | TK_CREATE TK_ADDRSET TK_STRING Optional_MARROW_Port TK_WITH Single_MAC_Or_List {
      PTRACE("     Cmd_Create_AddrSet => create addrset <string> MARROW_Port? with MAC_Or_List\n");
      ACT($$ = NewAddrSet($4, $3, FW_ADDRSET_MAC, $6);)
    }
  | TK_CREATE TK_ADDRSET TK_STRING Optional_MARROW_Port Single_IP_Or_List {
      PTRACE("     Cmd_Create_AddrSet => create addrset <string> MARROW_Port? Single_IP_Or_List\n");
      ACT($$ = NewAddrSet($4, $3, FW_ADDRSET_IP, $5);)
    }
  | TK_CREATE TK_ADDRSET TK_STRING Optional_MARROW_Port Single_MAC_Or_List {
      PTRACE("     Cmd_Create_AddrSet => create addrset <string> MARROW_Port? MAC_Or_List\n");
      ACT($$ = NewAddrSet($4, $3, FW_ADDRSET_MAC, $5);)
    }
  | TK_CREATE TK_ADDRSET TK_STRING Optional_MARROW_Port {
      PTRACE("     Cmd_Create_AddrSet => create addrset <string> MARROW_Port?\n");
      ACT($$ = NewAddrSet($4, $3, FW_ADDRSET_IP, nullptr);)
    }
  ;

Cmd_Clear_AddrSet
  : TK_DELETE TK_ALL TK_FROM TK_ADDRSET TK_STRING Optional_MARROW_Port {
      PTRACE("     Cmd_Clear_AddrSet => delete all from addrset <string> MARROW_Port?\n");
      ACT(FWAddrSetID_t id = CheckedAddrSetID($5); $$ = new CLumoFWCmdClearAddrSet($6, id);)
    }
  ;

Cmd_Destroy_AddrSet
  : TK_DESTROY TK_ADDRSET TK_STRING Optional_MARROW_Port {
      PTRACE("     Cmd_Destroy_AddrSet => destroy addrset <string> MARROW_Port?\n");
      ACT(FWAddrSetID_t id = CheckedAddrSetID($3); $$ = new CLumoFWCmdDestroyAddrSet($4, id);)
    }
  ;

Cmd_Destroy_All_AddrSet
  : TK_DESTROY TK_ALL TK_ADDRSET Optional_MARROW_Port {
      PTRACE("     Cmd_Destroy_All_AddrSet => destroy all addrset MARROW_Port?\n");
      ACT($$ = new CLumoFWCmdDestroyAllAddrSet($4);)
    }
  ;

Cmd_Get_AddrSet_Size
  : TK_DESCRIBE TK_SIZE TK_OF TK_ADDRSET TK_STRING Optional_MARROW_Port {
      PTRACE("     Cmd_Get_AddrSet_Size => describe size of addrset <string> MARROW_Port?\n");
      ACT(FWAddrSetID_t id = CheckedAddrSetID($5); $$ = new CLumoFWCmdGetAddrSetTypeAndSize($6, id);)
    }
  ;

Cmd_Get_AddrSet_Info
  : TK_DESCRIBE TK_INFO TK_OF TK_ADDRSET TK_STRING Optional_MARROW_Port {
      PTRACE("     Cmd_Get_AddrSet_Info => describe info of addrset <string> MARROW_Port?\n");
      ACT(FWAddrSetID_t id = CheckedAddrSetID($5); $$ = new CLumoFWCmdGetAddrSetInfo($6, id);)
    }
  ;

Cmd_Get_AddrSet_Stat
  : TK_DESCRIBE TK_STAT TK_OF TK_ADDRSET Optional_MARROW_Port {
      PTRACE("     Cmd_Get_AddrSet_Stat => describe stat of addrset MARROW_Port?\n");
      ACT($$ = new CLumoFWCmdGetAddrSetStatList($5, 0, kAddrSetsPerQuery, 0);)
    }
  ;

Cmd_Get_Address_Of_AddrSet
  : TK_DESCRIBE TK_ADDRESS TK_OF TK_ADDRSET TK_STRING Optional_MARROW_Port {
      PTRACE("     Cmd_Get_Address_Of_AddrSet => describe address of addrset <string> MARROW_Port? address\n");
      ACT(FWAddrSetID_t id = CheckedAddrSetID($5);
          $$ = new CLumoFWCmdGetAddressOfAddrSet($6, id, kAddressesPerQuery, 0);)
    }
  | TK_DESCRIBE TK_ADDRESS TK_OF TK_ADDRSET TK_STRING TK_FROM TK_DECIMAL Optional_MARROW_Port {
      PTRACE("     Cmd_Get_Address_Of_AddrSet => describe address of addrset <string> from <number> MARROW_Port?\n");
      ACT(FWAddrSetID_t id = CheckedAddrSetID($5); uint32_t from = CheckedStart($7, "addrset index value overflows");
          $$ = new CLumoFWCmdGetAddressOfAddrSet($8, id, kAddressesPerQuery, from);)
    }
  ;

Cmd_Get_AddrSet_Count
  : TK_DESCRIBE TK_COUNT TK_OF TK_ADDRSET Optional_MARROW_Port {
      PTRACE("     Cmd_Get_AddrSet_Count => describe count of addrset MARROW_Port?\n");
      ACT($$ = new CLumoFWCmdGetAddrSetCount($5, 0);)
    }
  ;

Cmd_Get_AddrSet_List
  : TK_DESCRIBE TK_LIST TK_OF TK_ADDRSET Optional_MARROW_Port {
      PTRACE("     Cmd_Get_AddrSet_List => describe list of addrset MARROW_Port?\n");
      ACT($$ = new CLumoFWCmdGetAddrSetList($5, 0, kAddrSetsPerQuery, 0);)
    }
  | TK_DESCRIBE TK_LIST TK_OF TK_ADDRSET TK_FROM TK_DECIMAL Optional_MARROW_Port {
      PTRACE("     Cmd_Get_AddrSet_List => describe list of addrset from <number> MARROW_Port?\n");
      ACT(uint32_t from = CheckedStart($6, "addrset list index value overflows");
          $$ = new CLumoFWCmdGetAddrSetList($7, 0, kAddrSetsPerQuery, from);)
    }
  ;

/* ---- Rule statement ---- */

Rule_List
  : Single_Rule ";" {
      PTRACE("     Rule* => Rule ;\n");
      ACT(auto rule = Own($1); $$ = new CLumoFWRuleList(false); $$->addRule(rule.release());)
    }
  | Rule_List Single_Rule ";" { PTRACE("     Rule* => Rule* Rule ;\n"); $$ = $1; $$->addRule($2); }
  ;

Set_of_Rules
  : "{" Rule_List "}" { PTRACE("     Set_of_Rules => { Rule* ; }\n"); $$ = $2; }
  ;

Rule_Position
  : %empty { PTRACE("     Rule_Position => <empty>\n"); $$ = 0; }
  | TK_AT TK_DECIMAL { PTRACE("     Rule_Position => at <number>\n"); $$ = $2; }
  ;

Single_Rule
  : TK_RULE TK_DECIMAL Rule_Position Rule_Direction Optional_Rule_AF Rule_Protocol Optional_Protocol_Spec
    Src_Addr_Spec Optional_Port_Spec Dst_Addr_Spec Optional_Port_Spec Optional_ExtSrc_Profile_Spec
    Optional_Attribute_Profile_Spec Optional_IDS_Profile_Spec Rule_Action Optional_Rule_Tag
    Optional_Rule_Category_ID Optional_Rule_Bucket_ID {
      PTRACE("     Rule => rule <number> Rule_Position Rule_Direction Rule_AF? Rule_Protocol Protocol_Spec? "
             "Src_Addr_SpecOptional_Port_Spec? Dst_Addr_Spec Optional_Port_Spec? Optional_ExtSrc_Profile_Spec? "
             "Optional_Attribute_Profile_Spec?Rule_Action Rule_Tag? Optional_Rule_Category_IDOptional_Rule_Bucket_ID?\n");
      RuleClauses c;
      c.protocol = Own($6); c.conn = Own($7); c.src = Own($8); c.srcPorts = Own($9); c.dst = Own($10);
      c.dstPorts = Own($11); c.extSrc = Own($12); c.attrProfile = Own($13); c.action = Own($15);
      c.id = $2; c.position = $3; c.direction = FWRuleDirection_t($4); c.af = FWRuleAF_t($5); c.ids = $14;
      c.tag = $16; c.category = $17; c.bucket = $18; c.ruleSet = EXTRA->ruleSet;
      ACT($$ = BuildRule(c, *list);)
    }
  ;

Rule_Direction
  : TK_INOUT { PTRACE("     Rule_Direction => inout\n"); $$ = FW_DIR_INOUT; }
  | TK_IN { PTRACE("     Rule_Direction => in\n"); $$ = FW_DIR_IN; }
  | TK_OUT { PTRACE("     Rule_Direction => out\n"); $$ = FW_DIR_OUT; }
  ;

Optional_Rule_AF
  : %empty { PTRACE("     Rule_AF? => <empty>\n"); $$ = FW_AF_UNSPEC; }
  | TK_INET { PTRACE("     Rule_AF? => inet\n"); $$ = FW_AF_INET; }
  | TK_INET6 { PTRACE("     Rule_AF? => inet6\n"); $$ = FW_AF_INET6; }
  ;

Optional_Rule_Tag
  : %empty { PTRACE("     Rule_Tag? => <empty>\n"); $$ = ""; }
  | TK_TAG TK_STRING {
      PTRACE("     Rule_Tag? => <string>\n");
      $$ = EXTRA->texts.copy($2, strlen($2), FW_RULE_TAG_MAX - 1);
    }
  ;

Optional_ExtSrc_Profile_Spec
  : %empty { PTRACE("      Optional_ExtSrc_Profile_Spec? => empty\n"); $$ = nullptr; }
  | TK_EXTSRCPROFILE TK_STRING {
      PTRACE("      Optional_ExtSrc_Profile_Spec? => profile name\n");
      ACT($$ = Unguarded([&] { return new CLumoFWContainerID(std::string($2)); });)
    }
  ;

Optional_Attribute_Profile_Spec
  : %empty { PTRACE("      Optional_Attribute_Profile_Spec? => empty\n"); $$ = nullptr; }
  | TK_ATTRPROFILE TK_STRING {
      PTRACE("      Optional_Attribute_Profile_Spec? => profile name\n");
      ACT($$ = Unguarded([&] { return new CLumoFWContainerID(std::string($2)); });)
    }
  ;

Optional_IDS_Profile_Spec
  : %empty { PTRACE("      Optional_IDS_Profile_Spec? => empty\n"); $$ = nullptr; }
  | TK_IDSPROFILE "{" TK_DECIMAL "," TK_DECIMAL "}" {
      PTRACE("      Optional_IDS_Profile_Spec? => profile uuid\n");
      uint64_t halves[2] = {uint64_t($3), uint64_t($5)};
      FWuuid_ id;
      memcpy(&id, halves, sizeof id);
      $$ = EXTRA->texts.keep(id);
    }
  ;

Optional_Rule_Category_ID
  : %empty { PTRACE("      Optional_Rule_Category_ID? => empty\n"); $$ = 0; }
  | TK_RULE_CATEGORY_ID TK_DECIMAL { PTRACE("      Optional_Rule_Category_ID? => category id\n"); $$ = $2; }
  ;

Optional_Rule_Bucket_ID
  : %empty { PTRACE("      Optional_Rule_Bucket_ID? => empty\n"); $$ = 0; }
  | TK_RULE_BUCKET_FILTER_ID TK_DECIMAL { PTRACE("      Optional_Rule_Bucket_ID? => bucket id\n"); $$ = $2; }
  ;

/* ---- Rule clauses ---- */

Rule_Protocol
  : TK_PROTOCOL TK_ANY {
      PTRACE("     Rule_Protocol => protocol any\n");
      ACT($$ = new CLumoFWProtocol(false, 0, true, false);)
    }
  | TK_PROTOCOL TK_STRING { PTRACE("     Rule_Protocol => protocol <string>\n"); ACT($$ = ProtocolByName($2, false);) }
  | TK_NOT TK_PROTOCOL TK_STRING {
      PTRACE("     Rule_Protocol => not protocol <string>\n");
      ACT($$ = ProtocolByName($3, true);)
    }
  | TK_PROTOCOL TK_DECIMAL { PTRACE("     Rule_Protocol => protocol <number>\n"); ACT($$ = ProtocolByNumber($2, false);) }
  | TK_NOT TK_PROTOCOL TK_DECIMAL {
      PTRACE("     Rule_Protocol => not protocol <number>\n");
      ACT($$ = ProtocolByNumber($3, true);)
    }
  | TK_ETHERTYPE TK_ANY {
      PTRACE("     Rule_Protocol => ethertype any\n");
      ACT($$ = new CLumoFWProtocol(false, 0, false, false);)
    }
  | TK_ETHERTYPE TK_DECIMAL {
      PTRACE("     Rule_Protocol => ethertype <number>\n");
      ACT($$ = EtherTypeByNumber($2, false);)
    }
  | TK_NOT TK_ETHERTYPE TK_DECIMAL {
      PTRACE("     Rule_Protocol => not ethertype <number>\n");
      ACT($$ = EtherTypeByNumber($3, true);)
    }
  ;

Src_Addr_Spec
  : TK_FROM Address_Spec { PTRACE("     Src_Addr_Spec => from Addr_Spec\n"); $$ = $2; }
  ;

Dst_Addr_Spec
  : TK_TO Address_Spec { PTRACE("     Dst_Addr_Spec => to Addr_Spec\n"); $$ = $2; }
  ;

Address_Spec
  : TK_ANY { PTRACE("     Addr_Spec => any\n"); ACT($$ = new CLumoFWAddressAny();) }
  | TK_IP IP_Address { PTRACE("     Addr_Spec => ip IP_Address\n"); $$ = $2; }
  | IP_Address { PTRACE("     Addr_Spec => IP_Address\n"); $$ = $1; }
  | TK_MAC MAC_Address { PTRACE("     Addr_Spec => mac MAC_Address\n"); $$ = $2; }
  | MAC_Address { PTRACE("     Addr_Spec => MAC_Address\n"); $$ = $1; }
  | TK_ADDRSET TK_STRING { PTRACE("     Addr_Spec => addrset <string>\n"); ACT($$ = new CLumoFWAddrSetID($2, false);) }
  | TK_STRING { PTRACE("     Addr_Spec => <string>\n"); ACT($$ = new CLumoFWAddrSetID($1, false);) }
  | TK_NOT TK_IP IP_Address { PTRACE("     Addr_Spec => not ip IP_Address\n"); $$ = $3; $$->setNegate(true); }
  | TK_NOT IP_Address { PTRACE("     Addr_Spec => not IP_Address\n"); $$ = $2; $$->setNegate(true); }
  | TK_NOT TK_MAC MAC_Address { PTRACE("     Addr_Spec => not mac MAC_Address\n"); $$ = $3; $$->setNegate(true); }
  | TK_NOT MAC_Address { PTRACE("     Addr_Spec => not MAC_Address\n"); $$ = $2; $$->setNegate(true); }
  | TK_NOT TK_ADDRSET TK_STRING {
      PTRACE("     Addr_Spec => not addrset <string>\n");
      ACT($$ = new CLumoFWAddrSetID($3, false); $$->setNegate(true);)
    }
  | TK_NOT TK_STRING {
      PTRACE("     Addr_Spec => not <string>\n");
      ACT($$ = new CLumoFWAddrSetID($2, false); $$->setNegate(true);)
    }
  ;

Optional_Port_Spec
  : %empty { PTRACE("     Optional_Port_Spec? => <empty>\n"); ACT($$ = new CLumoFWProtocolSpecList(0);) }
  | Single_Port_Spec { PTRACE("     Optional_Port_Spec? => Port_Spec\n"); ACT($$ = OneMatchList($1);) }
  ;

Single_Port_Spec
  : TK_PORT TK_DECIMAL {
      PTRACE("     Port_Spec => port <number>\n");
      ACT($$ = new CLumoFWProtocolSpecL4Port(0, CheckedPort($2), false);)
    }
  | TK_PORT TK_RANGE {
      PTRACE("     Port_Spec => port <number-number>\n");
      ACT(CheckPortRange($2.low, $2.high);
          $$ = new CLumoFWProtocolSpecL4PortRange(0, uint16_t($2.low), uint16_t($2.high), false);)
    }
  | TK_PORT "{" L4_Port_List "}" { PTRACE("     Port_Spec => port { L4_Port* }\n"); $$ = $3; }
  | TK_PORT "{" L4_Port_List "," "}" { PTRACE("     Port_Spec => port { L4_Port*, }\n"); $$ = $3; }
  | TK_NOT TK_PORT TK_DECIMAL {
      PTRACE("     Port_Spec => port <number>\n");
      ACT($$ = new CLumoFWProtocolSpecL4Port(0, CheckedPort($3), true);)
    }
  | TK_NOT TK_PORT TK_RANGE {
      PTRACE("     Port_Spec => port <number-number>\n");
      ACT(CheckPortRange($3.low, $3.high);
          $$ = new CLumoFWProtocolSpecL4PortRange(0, uint16_t($3.low), uint16_t($3.high), true);)
    }
  | TK_NOT TK_PORT "{" L4_Port_List "}" {
      PTRACE("     Port_Spec => port { L4_Port* }\n");
      $$ = $4; $$->setNegate(true);
    }
  | TK_NOT TK_PORT "{" L4_Port_List "," "}" {
      PTRACE("     Port_Spec => port { L4_Port*, }\n");
      $$ = $4; $$->setNegate(true);
    }
  ;

L4_Port_List
  : TK_DECIMAL {
      PTRACE("     L4_Port* => <number>\n");
      ACT(uint16_t port = CheckedPort($1); auto set = std::make_unique<CLumoFWProtocolSpecL4PortSet>(0, false);
          Unguarded([&] { set->addPort(port); }); $$ = set.release();)
    }
  | TK_RANGE {
      PTRACE("     L4_Port* => <number-number>\n");
      ACT(CheckPortRange($1.low, $1.high); auto set = std::make_unique<CLumoFWProtocolSpecL4PortSet>(0, false);
          Unguarded([&] { set->addPortRange(uint16_t($1.low), uint16_t($1.high)); }); $$ = set.release();)
    }
  | L4_Port_List "," TK_DECIMAL {
      PTRACE("     L4_Port* => L4_Port* , <number>\n");
      ACT(auto set = Own($1); uint16_t port = CheckedPort($3); Unguarded([&] { set->addPort(port); });
          $$ = set.release();)
    }
  | L4_Port_List "," TK_RANGE {
      PTRACE("     L4_Port* => L4_Port* , <number-number>\n");
      ACT(auto set = Own($1); CheckPortRange($3.low, $3.high);
          Unguarded([&] { set->addPortRange(uint16_t($3.low), uint16_t($3.high)); }); $$ = set.release();)
    }
  ;

Optional_Protocol_Spec
  : %empty { PTRACE("     Protocol_Spec? => <empty>\n"); ACT($$ = new CLumoFWProtocolSpecList(0);) }
  | Protocol_Spec { PTRACE("     Protocol_Spec? => Protocol_Spec\n"); $$ = $1; }
  ;

Protocol_Spec
  : Single_Proto_Spec { PTRACE("     Protocol_Spec => Proto_Spec\n"); ACT($$ = OneMatchList($1);) }
  | TK_WITH "{" Proto_Spec_List "}" { PTRACE("     Protocol_Spec => with { Proto_Spec* }\n"); $$ = $3; }
  | TK_WITH "{" Proto_Spec_List "," "}" { PTRACE("     Protocol_Spec => with { Proto_Spec* }\n"); $$ = $3; }
  ;

Proto_Spec_List
  : Single_Proto_Spec { PTRACE("     Proto_Spec* => Proto_Spec\n"); ACT($$ = OneMatchList($1);) }
  | Proto_Spec_List "," Single_Proto_Spec {
      PTRACE("     Proto_Spec* => Proto_Spec* , Proto_Spec\n");
      ACT(auto list = Own($1); auto match = Own($3);  // the list takes the match even when it refuses it
          Unguarded([&] { list->addSpec(match.release()); }); $$ = list.release();)
    }
  ;

Single_Proto_Spec
  : TK_STATELESS { PTRACE("     Proto_Spec => stateless\n"); ACT($$ = new CLumoFWProtocolSpecStateless();) }
  | TK_STRICT { PTRACE("     Proto_Spec => strict\n"); ACT($$ = new CLumoFWProtocolSpecStrict();) }
  | TK_SLOPPY { PTRACE("     Proto_Spec => sloppy\n"); ACT($$ = new CLumoFWProtocolSpecSloppy();) }
  | TK_DSCP TK_STRING { PTRACE("     Proto_Spec => dscp <hex>\n"); ACT($$ = DscpFromText($2);) }
  | TK_DSCP TK_DECIMAL { PTRACE("     Proto_Spec => dscp <hex>\n"); ACT($$ = new CLumoFWProtocolSpecDSCP(uint8_t($2));) }
  | TK_FLAG Single_TCP_Flag_Or_List {
      PTRACE("     Proto_Spec => flag TCP_Flag_Or_List\n");
      ACT($$ = new CLumoFWProtocolSpecTCPFlags(0, $2, false);)
    }
  | TK_OPTION TK_STRING { PTRACE("     Proto_Spec => option <string>\n"); ACT($$ = TcpOptions($2, false);) }
  | TK_ICMPTYPE TK_DECIMAL { PTRACE("     Proto_Spec => icmptype <number>\n"); ACT($$ = IcmpType($2, false);) }
  | TK_TYPECODE TK_RANGE {
      PTRACE("     Proto_Spec => typecode <number:number>\n");
      ACT($$ = IcmpTypeCode($2.low, $2.high, false);)
    }
  | TK_NOT TK_FLAG Single_TCP_Flag_Or_List {
      PTRACE("     Proto_Spec => not flag TCP_Flag_Or_List\n");
      ACT($$ = new CLumoFWProtocolSpecTCPFlags(0, $3, true);)
    }
  | TK_NOT TK_OPTION TK_STRING { PTRACE("     Proto_Spec => not option <string>\n"); ACT($$ = TcpOptions($3, true);) }
  | TK_NOT TK_ICMPTYPE TK_DECIMAL { PTRACE("     Proto_Spec => not icmptype <number>\n"); ACT($$ = IcmpType($3, true);) }
  | TK_NOT TK_TYPECODE TK_RANGE {
      PTRACE("     Proto_Spec => not typecode <number>\n");
      ACT($$ = IcmpTypeCode($3.low, $3.high, true);)
    }
  ;

Single_TCP_Flag_Or_List
  : TCP_Flag { PTRACE("     TCP_Flag_Or_List => TCP_Flag\n"); }
  | "{" TCP_Flag_List "}" { PTRACE("     TCP_Flag_Or_List => { TCP_Flag* }\n"); $$ = $2; }
  | "{" TCP_Flag_List "," "}" { PTRACE("     TCP_Flag_Or_List => { TCP_Flag* }\n"); $$ = $2; }
  ;

TCP_Flag_List
  : TCP_Flag { PTRACE("     TCP_Flag* => TCP_Flag\n"); }
  | TCP_Flag_List "," TCP_Flag { PTRACE("     TCP_Flag* => TCP_Flag* , TCP_Flag\n"); $$ = uint16_t($1 | $3); }
  ;

TCP_Flag
  : TK_DECIMAL { PTRACE("     TCP_Flag => <hex>\n"); ACT($$ = TcpFlagNumber($1);) }
  | TK_SYN { PTRACE("     TCP_Flag => SYN\n"); $$ = 0x002; }
  | TK_FIN { PTRACE("     TCP_Flag => FIN\n"); $$ = 0x001; }
  | TK_RST { PTRACE("     TCP_Flag => RSH\n"); $$ = 0x004; }
  | TK_PSH { PTRACE("     TCP_Flag => PSH\n"); $$ = 0x008; }
  | TK_ACK { PTRACE("     TCP_Flag => ACK\n"); $$ = 0x010; }
  | TK_URG { PTRACE("     TCP_Flag => URG\n"); $$ = 0x020; }
  | TK_ECE { PTRACE("     TCP_Flag => ECE\n"); $$ = 0x040; }
  | TK_CWR { PTRACE("     TCP_Flag => CWR\n"); $$ = 0x080; }
  | TK_NS { PTRACE("     TCP_Flag => NS\n"); $$ = 0x100; }
  ;

/* ---- Rule actions and action flags ---- */

Optional_Rule_Action_Flag
  : %empty { PTRACE("     Action_Flag_Or_List? => <empty>\n"); $$.flags = 0; $$.app = 0; }
  | With_Rule_Action_Flag { PTRACE("     Action_Flag_Or_List? => With_Rule_Action_Flag\n"); }
  | As_Dynamic_App { PTRACE("     Action_Flag_Or_List? => As_Dynamic_App\n"); }
  | With_Rule_Action_Flag As_Dynamic_App {
      PTRACE("     Action_Flag_Or_List? => With_Rule_Action_Flag As_Dynamic_App\n");
      $$.flags = uint16_t($1.flags | $2.flags); $$.app = $2.app;
    }
  ;

With_Rule_Action_Flag
  : TK_WITH TK_LOG { PTRACE("     With_Rule_Action_Flag => with log\n"); $$.flags = 0x0001; $$.app = 0; }
  | TK_WITH TK_COPY { PTRACE("     With_Rule_Action_Flag => with copy\n"); $$.flags = 0x0002; $$.app = 0; }
  | TK_WITH TK_NOFLOW { PTRACE("     With_Rule_Action_Flag => with noflow\n"); $$.flags = 0x0008; $$.app = 0; }
  | TK_WITH TK_RTT { PTRACE("     With_Rule_Action_Flag => with rtt\n"); $$.flags = 0x0010; $$.app = 0; }
  | TK_WITH TK_LBRULE { PTRACE("     With_Rule_Action_Flag => with lbrule\n"); $$.flags = 0x0100; $$.app = 0; }
  | TK_WITH "{" Rule_Action_Flag_List "}" {
      PTRACE("     With_Rule_Action_Flag => with { Rule_Action_Flag_List }\n");
      $$.flags = $3; $$.app = 0;
    }
  | TK_WITH "{" Rule_Action_Flag_List "," "}" {
      PTRACE("     With_Rule_Action_Flag => with { Rule_Action_Flag_List, }\n");
      $$.flags = $3; $$.app = 0;
    }
  ;

Rule_Action_Flag_List
  : TK_LOG { PTRACE("     Rule_Action_Flag_List => log\n"); $$ = 0x0001; }
  | TK_COPY { PTRACE("     Rule_Action_Flag_List => copy\n"); $$ = 0x0002; }
  | TK_NOFLOW { PTRACE("     Rule_Action_Flag_List => noflow\n"); $$ = 0x0008; }
  | TK_RTT { PTRACE("     Rule_Action_Flag_List => rtt\n"); $$ = 0x0010; }
  | TK_LBRULE { PTRACE("     Rule_Action_Flag_List => lbrule\n"); $$ = 0x0100; }
  | Rule_Action_Flag_List "," TK_LOG {
      PTRACE("     Rule_Action_Flag_List => Rule_Action_Flag_List, log\n");
      $$ = AddActionFlag($1, 0x0001, "log");
    }
  | Rule_Action_Flag_List "," TK_COPY {
      PTRACE("     Rule_Action_Flag_List => Rule_Action_Flag_List, copy\n");
      $$ = AddActionFlag($1, 0x0002, "copy");
    }
  | Rule_Action_Flag_List "," TK_NOFLOW {
      PTRACE("     Rule_Action_Flag_List => Rule_Action_Flag_List, noflow\n");
      $$ = AddActionFlag($1, 0x0008, "noflow");
    }
  | Rule_Action_Flag_List "," TK_RTT {
      PTRACE("     Rule_Action_Flag_List => Rule_Action_Flag_List, rtt\n");
      $$ = AddActionFlag($1, 0x0010, "rtt");
    }
  | Rule_Action_Flag_List "," TK_LBRULE {
      PTRACE("     Rule_Action_Flag_List => Rule_Action_Flag_List, lbrule\n");
      $$ = AddActionFlag($1, 0x0100, "lbrule");
    }
  ;

As_Dynamic_App
  : TK_AS TK_FTP { PTRACE("     As_Dynamic_App => as ftp\n"); $$.flags = 0x0004; $$.app = FW_DYNAPP_FTP; }
  | TK_AS TK_ORACLE { PTRACE("     As_Dynamic_App => as oracle\n"); $$.flags = 0x0004; $$.app = FW_DYNAPP_ORACLE; }
  | TK_AS TK_SUNRPC { PTRACE("     As_Dynamic_App => as sunrpc\n"); $$.flags = 0x0004; $$.app = FW_DYNAPP_SUNRPC; }
  | TK_AS TK_DCERPC { PTRACE("     As_Dynamic_App => as dcerpc\n"); $$.flags = 0x0004; $$.app = FW_DYNAPP_DCERPC; }
  ;

Rule_Action
  : Single_Rule_Action Optional_Rule_Action_Flag {
      PTRACE("     Rule_Action => Action Action_Flag?\n");
      $$ = ApplyActionFlags($1, $2.flags, $2.app);
    }
  ;

LB_Type
  : TK_LB_L4 { PTRACE("     LB_Type => L4\n"); $$ = 0; }
  | TK_LB_L7 { PTRACE("     LB_Type => L7\n"); $$ = 1; }
  ;

Key_Policy
  : TK_KEYPOLICY TK_STRING { PTRACE("     KeyPolicy_Option => <string>\n"); ACT($$ = KeyPolicyText($2, EXTRA->texts);) }
  ;

Pool_Option
  : TK_ROUND_ROBIN { PTRACE("     Pool_Option => round-robin\n"); $$ = 4; }
  | TK_RANDOM { PTRACE("     Pool_Option => random\n"); $$ = 2; }
  | TK_TCP_CONN_BALANCE { PTRACE("     Pool_Option => tcp-conn-balance\n"); $$ = 5; }
  ;

Optional_Persist_Timeout
  : %empty { PTRACE("     persist_timeout? => <empty>\n"); $$ = 0; }
  | TK_DECIMAL { PTRACE("     persist_timeout? => val\n"); $$ = uint16_t($1); }
  ;

Export_Version
  : TK_DECIMAL { PTRACE("     export_version => val\n"); $$ = uint32_t(uint64_t($1)); }
  ;

Optional_Save_to
  : %empty { PTRACE("     Save_to? => <empty>\n"); $$ = ""; }
  | TK_SAVE TK_TO TK_STRING { PTRACE("     Save_to? => save to <string>\n"); $$ = $3; }
  ;

Single_Rule_Action
  : TK_DROP { PTRACE("     Action => drop\n"); ACT($$ = new CLumoFWRuleActionDrop();) }
  | TK_PASS { PTRACE("     Action => accept\n"); ACT($$ = new CLumoFWRuleActionAccept();) }
  | TK_ENCRYPT Key_Policy { PTRACE("     Action => encrypt Key_Policy\n"); ACT($$ = new CLumoFWRuleActionEncrypt($2);) }
  | TK_CLEAR { PTRACE("     Action => clear\n"); ACT($$ = new CLumoFWRuleActionClear();) }
  | TK_REJECT { PTRACE("     Action => reject\n"); ACT($$ = new CLumoFWRuleActionReject();) }
  | TK_PUNT { PTRACE("     Action => punt\n"); ACT($$ = new CLumoFWRuleActionPunt();) }
  | TK_PBR Key_Policy { PTRACE("     Action => pbr Key_Policy\n"); ACT($$ = new CLumoFWRuleActionPbr($2);) }
  | TK_COPY { PTRACE("     Action => copy\n"); ACT($$ = new CLumoFWRuleActionCopy();) }
  | TK_IDP_DETECT { PTRACE("     Action => IDP detect\n"); ACT($$ = new CLumoFWRuleActionIDPDetect();) }
  | TK_IDP_PROTECT { PTRACE("     Action => IDP protect\n"); ACT($$ = new CLumoFWRuleActionIDPProtect();) }
  | TK_JUMPTO TK_STRING { PTRACE("     Action => jumpto <string>\n"); ACT($$ = new CLumoFWRuleActionJumpto($2);) }
  | TK_DIVERT { PTRACE("     Action => divert\n"); ACT($$ = new CLumoFWRuleActionDivert();) }
  | TK_MACREWRITE TK_ETHER {
      PTRACE("     Action => macrewrite <ether>\n");
      ACT($$ = new CLumoFWRuleActionMacRewrite($2.octet);)
    }
  | TK_SNAT TK_ADDRSET TK_STRING {
      PTRACE("     Action => snat addrset <string>\n");
      ACT(auto target = std::make_unique<CLumoFWAddrSetID>($3, false);
          $$ = new CLumoFWRuleActionSNAT(target.get()); target.release();)
    }
  | TK_SNAT TK_IP IP_Address {
      PTRACE("     Action => snat ip IP_Address\n");
      ACT(auto target = Own($3); $$ = new CLumoFWRuleActionSNAT(target.get()); target.release();)
    }
  | TK_DNAT TK_ADDRSET TK_STRING TK_PORT TK_DECIMAL {
      PTRACE("     Action => dnat addrset <string> port <number>\n");
      ACT(uint16_t port = DnatPort($5); auto target = std::make_unique<CLumoFWAddrSetID>($3, false);
          $$ = new CLumoFWRuleActionDNAT(target.get(), 0, port, 0); target.release();)
    }
  | TK_DNAT TK_ADDRSET TK_STRING TK_PORT TK_RANGE TK_POOLOPT Pool_Option Optional_Persist_Timeout {
      PTRACE("     Action => dnat addrset <string> port <number-number> poolopt <Pool_Option> Persist_Timeout?\n");
      ACT(DnatRange($5.low, $5.high, false);
          auto target = Unguarded([&] { return std::make_unique<CLumoFWAddrSetID>($3, false); });
          $$ = new CLumoFWRuleActionDNAT(target.get(), $7, uint16_t($5.low), uint16_t($5.high), $8); target.release();)
    }
  | TK_DNAT TK_ADDRSET TK_STRING TK_PORT TK_RANGE {
      PTRACE("     Action => dnat addrset <string> port <number-number>\n");
      ACT(DnatRange($5.low, $5.high, true);
          auto target = Unguarded([&] { return std::make_unique<CLumoFWAddrSetID>($3, false); });
          $$ = new CLumoFWRuleActionDNAT(target.get(), 0, uint16_t($5.low), uint16_t($5.high), 0); target.release();)
    }
  | TK_DNAT TK_ADDRSET TK_STRING TK_POOLOPT Pool_Option Optional_Persist_Timeout {
      PTRACE("     Action => dnat addrset <string> poolopt <Pool_Option> Persist_Timeout?\n");
      ACT(auto target = std::make_unique<CLumoFWAddrSetID>($3, false);
          $$ = new CLumoFWRuleActionDNAT(target.get(), $5, $6); target.release();)
    }
  | TK_DNAT TK_ADDRSET TK_STRING {
      PTRACE("     Action => dnat addrset <string>\n");
      ACT(auto target = std::make_unique<CLumoFWAddrSetID>($3, false);
          $$ = new CLumoFWRuleActionDNAT(target.get(), 0, 0); target.release();)
    }
  | TK_DNAT TK_IP IP_Address TK_PORT TK_RANGE {
      PTRACE("     Action => dnat ip IP_Address port <number-number>\n");
      ACT(auto target = Own($3); DnatRange($5.low, $5.high, true);
          $$ = new CLumoFWRuleActionDNAT(target.get(), 0, uint16_t($5.low), uint16_t($5.high), 0); target.release();)
    }
  | TK_DNAT TK_IP IP_Address TK_PORT TK_DECIMAL {
      PTRACE("     Action => dnat ip IP_Address port <number>\n");
      ACT(auto target = Own($3); uint16_t port = DnatPort($5);
          $$ = new CLumoFWRuleActionDNAT(target.get(), 0, port, 0); target.release();)
    }
  | TK_DNAT TK_IP IP_Address {
      PTRACE("     Action => dnat ip IP_Address\n");
      ACT(auto target = Own($3); $$ = new CLumoFWRuleActionDNAT(target.get(), 0, 0); target.release();)
    }
  | TK_LB TK_LBTYPE LB_Type { PTRACE("     Action => lb  LB_Type\n"); ACT($$ = new CLumoFWRuleActionLB(uint16_t($3));) }
  | TK_LB TK_LBTYPE LB_Type TK_LBIDLETIMEOUT TK_DECIMAL {
      PTRACE("     Action => lb  LB_Type IdleTimeout\n");
      ACT($$ = new CLumoFWRuleActionLB(uint16_t($3), uint16_t($5), 0);)
    }
  | TK_LB TK_LBTYPE LB_Type TK_LBCLOSETIMEOUT TK_DECIMAL {
      PTRACE("     Action => lb  LB_Type CloseTimeout\n");
      ACT($$ = new CLumoFWRuleActionLB(uint16_t($3), 0, uint16_t($5));)
    }
  | TK_LB TK_LBTYPE LB_Type TK_LBIDLETIMEOUT TK_DECIMAL TK_LBCLOSETIMEOUT TK_DECIMAL {
      PTRACE("     Action => lb  LB_Type IdleTimeout CloseTimeout\n");
      ACT($$ = new CLumoFWRuleActionLB(uint16_t($3), uint16_t($5), uint16_t($7));)
    }
  | TK_LB TK_LBTYPE LB_Type TK_LBIDLETIMEOUT TK_DECIMAL TK_LBOPTIONS TK_STRING {
      PTRACE("     Action => lb  LB_Type IdleTimeout LB_Opts\n");
      ACT($$ = new CLumoFWRuleActionLB(uint16_t($3), uint16_t($5), 0, $7);)
    }
  | TK_LB TK_LBTYPE LB_Type TK_LBCLOSETIMEOUT TK_DECIMAL TK_LBOPTIONS TK_STRING {
      PTRACE("     Action => lb  LB_Type CloseTimeout LB_Opts\n");
      ACT($$ = new CLumoFWRuleActionLB(uint16_t($3), 0, uint16_t($5), $7);)
    }
  | TK_LB TK_LBTYPE LB_Type TK_LBIDLETIMEOUT TK_DECIMAL TK_LBCLOSETIMEOUT TK_DECIMAL TK_LBOPTIONS TK_STRING {
      PTRACE("     Action => lb  LB_Type Timeout LB_Opts\n");
      ACT($$ = new CLumoFWRuleActionLB(uint16_t($3), uint16_t($5), uint16_t($7), $9);)
    }
  | TK_LB TK_LBTYPE LB_Type TK_LBOPTIONS TK_STRING {
      PTRACE("     Action => lb  LB_Type LB_Opts\n");
      ACT($$ = new CLumoFWRuleActionLB(uint16_t($3), 0, 0, $5);)
    }
  | TK_GOTO_FILTER { PTRACE("     Action => goto_filter\n"); ACT($$ = new CLumoFWRuleActionGoToFilter();) }
  ;

/* ---- Address expressions and filter ports ---- */

Single_IP_Address
  : TK_IPV4 { PTRACE("     Single_IP_Address => <ipv4>\n"); ACT($$ = IPv4FromText($1);) }
  | TK_IPV6 { PTRACE("     Single_IP_Address => <ipv6>\n"); ACT($$ = new CLumoFWAddressIPv6($1, false);) }
  ;

IP_Address
  : Single_IP_Address { PTRACE("     IP_Address => Single_IP_Address\n"); $$ = $1; }
  | TK_IPV4_CIDR { PTRACE("     IP_Address => <ip-cidr>\n"); ACT($$ = IPv4PrefixFromText($1);) }
  | TK_IPV4_MASK { PTRACE("     IP_Address => <ip-mask>\n"); ACT($$ = new CLumoFWAddressIPv4CIDR($1, false);) }
  | TK_IPV4_RANGE {
      PTRACE("     IP_Address => <ip-range>\n");
      ACT($$ = new CLumoFWAddressIPv4Range($1.low, $1.high, false);)
    }
  | TK_IPV6_CIDR { PTRACE("     IP_Address => <ip6-cidr>\n"); ACT($$ = new CLumoFWAddressIPv6CIDR($1, false);) }
  | TK_IPV6_RANGE {
      PTRACE("     IP_Address => <ip6-range>\n");
      ACT($$ = new CLumoFWAddressIPv6Range($1->low, $1->high, false);)
    }
  ;

MAC_Address
  : Single_MAC_Address { PTRACE("     MAC_Address => Single_MAC_Address\n"); $$ = $1; }
  | TK_ETHER_RANGE {
      PTRACE("     MAC_Address => <ether_range>\n");
      ACT($$ = new CLumoFWAddressEtherRange($1->first, $1->second, false);)
    }
  | TK_ETHER_MASK {
      PTRACE("     MAC_Address => <ether_mask>\n");
      ACT($$ = new CLumoFWAddressEtherMask($1->first, $1->second, false);)
    }
  ;

Single_MAC_Address
  : TK_ETHER { PTRACE("     Single_MAC_Address => <ether>\n"); ACT($$ = new CLumoFWAddressEther($1, false);) }
  ;

IP_Address_Or_Any
  : IP_Address { PTRACE("     IP_Address_Or_Any => IP_Address\n"); $$ = $1; }
  | TK_ANY { PTRACE("     IP_Address_Or_Any => any\n"); ACT($$ = new CLumoFWAddressAny();) }
  ;

IP_List
  : IP_Address {
      PTRACE("     IP_Address* => IP_Address\n");
      ACT(auto address = Own($1); auto list = std::make_unique<CLumoFWAddressList>(false);
          AddListAddress(list.get(), address); $$ = list.release();)
    }
  | IP_List "," IP_Address {
      PTRACE("     IP_Address* => IP_Address* , IP_Address\n");
      ACT(auto list = Own($1); auto address = Own($3); AddListAddress(list.get(), address); $$ = list.release();)
    }
  ;

Single_IP_Or_List
  : IP_Address_Or_Any {
      PTRACE("     Single_IP_Or_List => IP_Address_Or_Any\n");
      ACT(auto address = Own($1); auto list = std::make_unique<CLumoFWAddressList>(false);
          KeepAddress(list.get(), address); $$ = list.release();)
    }
  | "{" IP_List "}" { PTRACE("     Single_IP_Or_List => { IP_Address* }\n"); $$ = $2; }
  | "{" IP_List "," "}" { PTRACE("     Single_IP_Or_List => { IP_Address* }\n"); $$ = $2; }
  | "{" "}" { PTRACE("     Single_Addr_Or_List => { }\n"); ACT($$ = new CLumoFWAddressList(false);) }
  ;

MAC_List
  : MAC_Address {
      PTRACE("     MAC_Address* => MAC_Address\n");
      ACT(auto address = Own($1); auto list = std::make_unique<CLumoFWAddressList>(false);
          KeepAddress(list.get(), address); $$ = list.release();)
    }
  | MAC_List "," MAC_Address {
      PTRACE("     MAC_Address* => MAC_Address* , MAC_Address\n");
      ACT(auto list = Own($1); auto address = Own($3); KeepAddress(list.get(), address); $$ = list.release();)
    }
  ;

Single_MAC_Or_List
  : MAC_Address {
      PTRACE("     Single_Mac_Or_List => MAC_Address\n");
      ACT(auto address = Own($1); auto list = std::make_unique<CLumoFWAddressList>(false);
          KeepAddress(list.get(), address); $$ = list.release();)
    }
  | "{" MAC_List "}" { PTRACE("     Single_Mac_Or_List => { MAC_Address* }\n"); $$ = $2; }
  | "{" MAC_List "," "}" { PTRACE("     Single_Mac_Or_List => { MAC_Address* }\n"); $$ = $2; }
  ;

Attribute_Obj
  : Single_Attribute_Obj { PTRACE("     Attribute_Obj => Single_Attribute_Obj\n"); $$ = $1; }
  ;

Single_Attribute_Obj
  : TK_STRING {
      PTRACE("     Single_Attribute_Obj => <TK_STRING>\n");
      ACT($$ = AttributeValue(EXTRA->attributeKey, $1);)
    }
  ;

Attribute_List
  : Attribute_Obj {
      PTRACE("     Attribute_Obj* => Attribute_Obj\n");
      ACT(auto address = Own($1); auto list = std::make_unique<CLumoFWAddressList>(false);
          KeepAddress(list.get(), address); $$ = list.release();)
    }
  | Attribute_List "," Attribute_Obj {
      PTRACE("     Attribute_Obj* => Attribute_Obj* , Attribute_Obj\n");
      ACT(auto address = Own($3); $$ = $1; KeepAddress($$, address);)
    }
  ;

Single_Attribute_Or_List
  : Attribute_Obj {
      PTRACE("     Single_Attribute_Or_List => Attribute_Obj\n");
      ACT(auto address = Own($1); auto list = std::make_unique<CLumoFWAddressList>(false);
          KeepAddress(list.get(), address); $$ = list.release();)
    }
  | "{" Attribute_List "}" { PTRACE("     Single_Attribute_Or_List => { Attribute_Obj* }\n"); $$ = $2; }
  | "{" Attribute_List "," "}" { PTRACE("     Single_Attribute_Or_List => { Attribute_Obj* }\n"); $$ = $2; }
  ;

Optional_Single_Attribute_Or_List
  : %empty { PTRACE("     Optional_Single_Attribute_Or_List => <empty>\n"); $$ = nullptr; }
  | TK_WITH Single_Attribute_Or_List { $$ = $2; }
  ;

L7AttrStringValueList
  : TK_STRING {
      PTRACE("      L7AttrStringValueList => <string value>\n");
      ACT($$ = new std::list<std::string>{$1};)
    }
  | L7AttrStringValueList "," TK_STRING {
      PTRACE("      L7AttrStringValueList => <string value list>\n");
      ACT($$ = $1; $$->push_back($3);)
    }
  ;

L7AttrIntValueList
  : TK_DECIMAL {
      PTRACE("      L7AttrIntValueList => <int value>\n");
      ACT($$ = new std::list<int32_t>{int32_t(uint32_t($1))};)
    }
  | L7AttrIntValueList "," TK_DECIMAL {
      PTRACE("      L7AttrIntValueList => <int value list>\n");
      ACT($$ = $1; $$->push_back(int32_t(uint32_t($3)));)
    }
  ;

L7AttrUintValueList
  : TK_HEX {
      PTRACE("      L7AttrUintValueList => <uint value>\n");
      ACT($$ = new std::list<uint64_t>{$1};)
    }
  | L7AttrUintValueList "," TK_HEX {
      PTRACE("      L7AttrUintValueList => <uint value list>\n");
      ACT($$ = $1; $$->push_back($3);)
    }
  ;

L7AttrUUIDValue
  : TK_STRING TK_UUID TK_STRING { PTRACE("       L7AttrUUIDValue => uuid\n"); ACT($$ = L7Uuid($1, $3);) }
  | TK_UUID TK_STRING { PTRACE("       L7AttrUUIDValue => uuid\n"); ACT($$ = L7Uuid("", $2);) }
  ;

L7AttrUUIDValueList
  : L7AttrUUIDValue {
      PTRACE("       L7AttrUUIDValueList => L7AttrUUIDValue\n");
      ACT(auto value = Own($1); $$ = new std::list<fw_l7_uuid_>{*value};)
    }
  | L7AttrUUIDValueList "," L7AttrUUIDValue {
      PTRACE("       L7AttrUUIDValueList => L7AttrUUIDValueList\n");
      ACT(auto value = Own($3); $$ = $1; $$->push_back(*value);)
    }
  ;

L7AttributeList
  : "[" TK_STRING ":" L7AttrStringValueList "]" {
      PTRACE("     L7AttributeList=> L7AttrStringValueList\n");
      ACT($$ = L7Group($2, $4);)
    }
  | "[" TK_STRING ":" L7AttrIntValueList "]" {
      PTRACE("     L7AttributeList=> L7AttrIntValueList\n");
      ACT($$ = L7Group($2, $4);)
    }
  | "[" TK_STRING ":" L7AttrUintValueList "]" {
      PTRACE("     L7AttributeList=> L7AttrUintValueList\n");
      ACT($$ = L7Group($2, $4);)
    }
  | "[" TK_STRING ":" L7AttrUUIDValueList "]" {
      PTRACE("     L7AttributeList=> L7AttrUUIDValueList\n");
      ACT($$ = L7Group($2, $4);)
    }
  ;

Single_L7Attribute_Or_List
  : L7AttributeList { PTRACE("      Single_L7Attribute_Or_list => L7AttributeList\n"); $$ = $1; }
  | Single_L7Attribute_Or_List "," L7AttributeList {
      PTRACE("      Single_L7Attribute_Or_list => Single_L7Attribute_Or_List\n");
      ACT($$ = L7Join($1, $3);)
    }
  ;

Optional_ConnSpec
  : %empty { PTRACE("      Optional_ConnSpec ==> <empty>\n"); $$ = nullptr; }
  | Single_IP_Address TK_DECIMAL Single_IP_Address TK_DECIMAL TK_STRING TK_STRING {
      PTRACE("      Optional_ConnSpec ==> Conn spec\n");
      ACT($$ = ConnectionSpec($1, $2, $3, $4, $5, $6);)
    }
  ;

Optional_StateID
  : %empty { PTRACE("        Optional_StateID ==> empty\n"); $$ = 0; }
  | TK_DECIMAL { PTRACE("        Optional_StateID ==> INT\n"); $$ = $1; }
  ;

Single_IP_Address_Or_Any
  : Single_IP_Address { PTRACE("     Single_IP_Address_Or_Any => Single_IP_Address\n"); $$ = $1; }
  | TK_ANY { PTRACE("     Single_IP_Address_Or_Any => any\n"); ACT($$ = new CLumoFWAddressAny();) }
  ;

Single_IP_Port
  : TK_IPV4_PORT { PTRACE("     Single_IP_Port => <ipv4:port>\n"); ACT($$ = IPPortEndpoint($1);) }
  ;

Single_IP_Or_Any_Port
  : Single_IP_Port { PTRACE("     Single_IP_Or_Any_Port => Single_IP_Port\n"); $$ = $1; }
  | TK_ANY_PORT { PTRACE("     Single_IP_Or_Any_Port => <any:port>\n"); ACT($$ = AnyPortEndpoint($1);) }
  ;

Single_Connection
  : TK_FROM Single_IP_Address_Or_Any TK_PORT TK_DECIMAL TK_TO Single_IP_Address_Or_Any TK_PORT TK_DECIMAL {
      PTRACE("     Connection => from Single_IP_Address_Or_Any port <port> to Single_IP_Address_Or_Any port <port>\n");
      ACT(auto src = Own($2); auto dst = Own($6); $$ = ConnectionFromAddresses(*src, $4, *dst, $8);)
    }
  | TK_FROM Single_IP_Or_Any_Port TK_TO Single_IP_Or_Any_Port {
      PTRACE("     Connection => from Single_IP_Or_Any_Port to Single_IP_Or_Any_Port\n");
      ACT($$ = ConnectionFromEndpoints($2, $4);)
    }
  ;

Connection_List
  : Single_Connection { PTRACE("     Connection* => Connection\n"); ACT($$ = OneConnection($1).release();) }
  | Connection_List "," Single_Connection {
      PTRACE("     Connection* => Connection* , Connection\n");
      ACT(auto connections = Own($1); AddConnection(*connections, $3); $$ = connections.release();)
    }
  ;

ID_List
  : TK_DECIMAL {
      PTRACE("     <number*> => <number>\n");
      ACT(uint32_t id = CheckedStart($1, "rule id value overflows"); auto ids = std::make_unique<CLumoFWIDList>();
          ids->addID(id); $$ = ids.release();)
    }
  | ID_List "," TK_DECIMAL {
      PTRACE("     <number*> => <number*> , <number>\n");
      ACT(auto ids = Own($1); ids->addID(CheckedStart($3, "rule id value overflows")); $$ = ids.release();)
    }
  ;

Single_ID_Or_List
  : TK_DECIMAL {
      PTRACE("     Single_ID_Or_List => <number>\n");
      ACT(uint32_t id = CheckedStart($1, "rule id value overflows"); auto ids = std::make_unique<CLumoFWIDList>();
          ids->addID(id); $$ = ids.release();)
    }
  | "{" ID_List "}" { PTRACE("     Single_ID_Or_List => { <number*> }\n"); $$ = $2; }
  | "{" ID_List "," "}" { PTRACE("     Single_ID_Or_List => { <number*> }\n"); $$ = $2; }
  ;

MARROW_Port
  : TK_MARROWPORT TK_UUID_PORT {
      PTRACE("     MARROW_Port => marrowport <id:port>\n");
      $$ = EXTRA->texts.keep(PortFromUuid(MARROW_PORT_SWITCH_PORT, $2->text, $2->port, EXTRA->defaultPort));
    }
  | TK_MARROWPORT TK_STRING {
      PTRACE("     MARROW_Port => marrowport <string>\n");
      ACT($$ = EXTRA->texts.keep(PortFromVnicText(MARROW_PORT_SWITCH_PORT, $2, EXTRA->defaultPort));)
    }
  | TK_MARROWSWITCH TK_STRING TK_PORT TK_DECIMAL {
      PTRACE("     MARROW_Port => marrowswitch <string> port <port>\n");
      ACT($$ = EXTRA->texts.keep(PortFromSwitch($2, $4, EXTRA->defaultPort));)
    }
  | TK_VNIC TK_UUID_PORT {
      PTRACE("     MARROW_Port => vnic <id:port>\n");
      $$ = EXTRA->texts.keep(PortFromUuid(MARROW_PORT_VNIC, $2->text, $2->port, EXTRA->defaultPort));
    }
  | TK_VNIC TK_STRING {
      PTRACE("     MARROW_Port => vnic <string>\n");
      ACT($$ = EXTRA->texts.keep(PortFromVnicText(MARROW_PORT_VNIC, $2, EXTRA->defaultPort));)
    }
  | TK_FILTER TK_STRING { PTRACE("     MARROW_Port => filter <string>\n"); ACT($$ = EXTRA->texts.keep(PortFromFilter($2));) }
  | TK_VIF TK_STRING { PTRACE("     MARROW_Port => vif <string>\n"); ACT($$ = EXTRA->texts.keep(PortFromVif($2));) }
  ;

Optional_MARROW_Port
  : %empty { PTRACE("     MARROW_Port? => <empty>\n"); $$ = EXTRA->texts.keep(EXTRA->defaultPort); }
  | TK_OF MARROW_Port { PTRACE("     MARROW_Port? => of MARROW_Port\n"); $$ = $2; }
  | TK_TO MARROW_Port { PTRACE("     MARROW_Port? => to MARROW_Port\n"); $$ = $2; }
  ;

%%
